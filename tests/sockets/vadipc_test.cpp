/*
 * Tests for SocketIPC and its free socket helpers, with the loopback helpers supplying raw peer
 * descriptors and descriptor counts. ConnectedPair, expectDelivered and listeningServer set up the
 * client, peer and server arrangements that most tests share. The tests check result codes for
 * empty, accepted, closed and moved objects. They also check that descriptors are released exactly
 * once, measured with openDescriptorCount and peerClosed. The remaining cases cover timeouts,
 * non-blocking receives and writes to a vanished peer.
 */
#include "vadipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "loopback.hpp"

using zentravo::vadipc::SocketIPC;
using zentravo::vadipc::SocketResult;
namespace vsocket = zentravo::vadipc::socket;

namespace {

using namespace std::chrono_literals;

// A SocketIPC client connected to a raw listener, plus the raw server end.
struct ConnectedPair {
    // Members initialise in declaration order, so the listener exists before the constructor
    // connects to it. They are destroyed in reverse order, so the server end closes first and the
    // listener last.
    loopback::UniqueFd listener = loopback::listener();
    SocketIPC client;
    loopback::UniqueFd server;

    ConnectedPair() {
        // Failures here are only recorded, so construction goes on and the test reports them.
        EXPECT_EQ(client.create(), SocketResult::Success);
        EXPECT_EQ(client.connect(loopback::localPort(listener.get())), SocketResult::Success);
        // The successful connect leaves one connection queued on the listener, and acceptOne takes
        // it.
        server = loopback::acceptOne(listener.get());
    }
};

// Sends through `from` and checks that the raw peer reads exactly that.
void expectDelivered(SocketIPC& from, int peer, const std::string& data) {
    EXPECT_EQ(from.send(data.data(), data.size()), SocketResult::Success);
    // Reading at most data.size() bytes and comparing them shows the bytes came through whole and
    // in order.
    EXPECT_EQ(loopback::readUpTo(peer, data.size()), data);
}

// A SocketIPC server listening on a free port.
SocketIPC listeningServer(unsigned short& port) {
    // Returning this local by value needs SocketIPC to be movable.
    SocketIPC server;
    EXPECT_EQ(server.create(), SocketResult::Success);
    port = loopback::freePort();
    EXPECT_EQ(server.bind(port), SocketResult::Success);
    // The backlog of 4 leaves room for the few pending clients any one test makes.
    EXPECT_EQ(server.listen(4), SocketResult::Success);
    return server;
}

}  // namespace

TEST(SocketLayer, ConvertsSystemErrorsToResultCodes) {
    // Only EADDRINUSE and ENOTCONN get codes of their own; every other nonzero errno here maps to
    // Failure, and 0 maps to Success.
    const std::pair<int, SocketResult> cases[] = {
        {0, SocketResult::Success},
        {EADDRINUSE, SocketResult::AddressInUse},
        {ENOTCONN, SocketResult::NotConnected},
        {ECONNREFUSED, SocketResult::Failure},
        {EAGAIN, SocketResult::Failure},
        {EBADF, SocketResult::Failure},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(vsocket::convertError(code), expected) << "errno " << code;
        // handleErrors takes no argument and reads errno, so errno must be set just before the
        // call.
        errno = code;
        EXPECT_EQ(vsocket::handleErrors(), expected) << "errno " << code;
    }
    EXPECT_EQ(vsocket::getInvalidSocketDescriptorValue(), -1);
    EXPECT_EQ(vsocket::getSocketErrorValue(), -1);
    // An invalid descriptor is refused as NoSocket, not passed to the system as a Failure.
    EXPECT_EQ(vsocket::setSocketNonBlocking(-1, true), SocketResult::NoSocket);
    EXPECT_FALSE(vsocket::isServerReady(-1));
}

// A default-constructed SocketIPC holds no descriptor.
TEST(SocketIPC, EveryOperationOnAnEmptyObjectAnswersNoSocket) {
    SocketIPC empty;
    SocketIPC target;
    char buffer[8];
    long received = 42;
    EXPECT_EQ(empty.connect(1), SocketResult::NoSocket);
    EXPECT_EQ(empty.bind(0), SocketResult::NoSocket);
    EXPECT_EQ(empty.listen(1), SocketResult::NoSocket);
    EXPECT_EQ(empty.accept(&target), SocketResult::NoSocket);
    EXPECT_EQ(empty.send("x", 1), SocketResult::NoSocket);
    EXPECT_EQ(empty.receive(buffer, sizeof buffer, received), SocketResult::NoSocket);
    // receive overwrites the 42 with -1 even though it never touched a socket.
    EXPECT_EQ(received, -1);
    EXPECT_EQ(empty.setSocketNonBlocking(true), SocketResult::NoSocket);
    EXPECT_EQ(empty.setTimeout(100ms), SocketResult::NoSocket);
    EXPECT_EQ(empty.close(), SocketResult::NoSocket);
    EXPECT_FALSE(empty.isServerReady());
    EXPECT_FALSE(empty.isAccepted());
}

TEST(SocketIPC, CreateTwiceAnswersAlreadyCreatedAndKeepsTheFirstSocket) {
    loopback::UniqueFd listener = loopback::listener();
    SocketIPC socket;
    ASSERT_EQ(socket.create(), SocketResult::Success);
    // The count taken after the first create shows that the second create opened nothing new.
    const int descriptors = loopback::openDescriptorCount();
    EXPECT_EQ(socket.create(), SocketResult::AlreadyCreated);
    EXPECT_EQ(loopback::openDescriptorCount(), descriptors);

    ASSERT_EQ(socket.connect(loopback::localPort(listener.get())), SocketResult::Success);
    const loopback::UniqueFd server = loopback::acceptOne(listener.get());
    expectDelivered(socket, server.get(), "still the first socket");
}

TEST(SocketIPC, ConnectWhereNothingListensFails) {
    const loopback::ClosedPort closed;
    SocketIPC socket;
    ASSERT_EQ(socket.create(), SocketResult::Success);
    // Nothing accepts on the closed port, so the connect sees ECONNREFUSED, which the table above
    // maps to Failure.
    EXPECT_EQ(socket.connect(closed.port), SocketResult::Failure);
}

TEST(SocketIPC, ConnectOnAnAcceptedDescriptorIsRefusedWithoutTouchingIt) {
    int pair[2];
    // socketpair yields an already connected AF_UNIX stream pair, and handing one end to the
    // SocketIPC constructor marks it accepted.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const loopback::UniqueFd peer{pair[1]};
    SocketIPC accepted{pair[0]};
    EXPECT_TRUE(accepted.isAccepted());
    // The port is irrelevant, since the accepted flag alone makes connect answer AcceptedSocket.
    EXPECT_EQ(accepted.connect(1), SocketResult::AcceptedSocket);
    // A real connect attempt would have broken the connected descriptor.
    expectDelivered(accepted, peer.get(), "intact");
}

TEST(SocketIPC, ServerSideBindListenAcceptAndExchange) {
    unsigned short port = 0;
    SocketIPC server = listeningServer(port);

    SocketIPC client;
    ASSERT_EQ(client.create(), SocketResult::Success);
    ASSERT_EQ(client.connect(port), SocketResult::Success);
    EXPECT_FALSE(client.isAccepted());
    // After a successful connect the client counts as ready, while isAccepted stays false.
    EXPECT_TRUE(client.isServerReady());

    SocketIPC connection;
    ASSERT_EQ(server.accept(&connection), SocketResult::Success);
    EXPECT_TRUE(connection.isAccepted());
    EXPECT_EQ(connection.connect(port), SocketResult::AcceptedSocket);

    const std::string tenBytes = "0123456789";
    ASSERT_EQ(client.send(tenBytes.data(), tenBytes.size()), SocketResult::Success);
    char buffer[64] = {};
    long received = 0;
    ASSERT_EQ(connection.receive(buffer, sizeof buffer, received), SocketResult::Success);
    // received is 10, the bytes sent, not the 64-byte buffer size.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), tenBytes);

    ASSERT_EQ(connection.send("pong", 4), SocketResult::Success);
    ASSERT_EQ(client.receive(buffer, sizeof buffer, received), SocketResult::Success);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), "pong");
}

TEST(SocketIPC, BindToAPortWithAListenerAnswersAddressInUse) {
    const loopback::UniqueFd listener = loopback::listener();
    SocketIPC socket;
    ASSERT_EQ(socket.create(), SocketResult::Success);
    // The port is taken by a live listener, so bind fails with EADDRINUSE, which becomes
    // AddressInUse.
    EXPECT_EQ(socket.bind(loopback::localPort(listener.get())), SocketResult::AddressInUse);
}

TEST(SocketIPC, CloseOfAnUnconnectedSocketReportsNotConnectedAndStillReleasesIt) {
    const int before = loopback::openDescriptorCount();
    SocketIPC socket;
    ASSERT_EQ(socket.create(), SocketResult::Success);
    EXPECT_EQ(loopback::openDescriptorCount(), before + 1);
    // The result reports NotConnected, yet the descriptor count below shows the socket was still
    // closed.
    EXPECT_EQ(socket.close(), SocketResult::NotConnected);
    EXPECT_EQ(loopback::openDescriptorCount(), before);
    EXPECT_FALSE(socket.isServerReady());
    // Once closed, the object is empty again, so a second close answers NoSocket.
    EXPECT_EQ(socket.close(), SocketResult::NoSocket);
    // An emptied object can be used again.
    EXPECT_EQ(socket.create(), SocketResult::Success);
}

TEST(SocketIPC, ReceiveAfterThePeerSentAndClosed) {
    ConnectedPair pair;
    loopback::sendAll(pair.server.get(), "hello");
    pair.server.reset();

    char buffer[64];
    long received = -1;
    // The peer's data is buffered before its close, so the first receive still gets all 5 bytes.
    ASSERT_EQ(pair.client.receive(buffer, sizeof buffer, received), SocketResult::Success);
    EXPECT_EQ(received, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // End of stream is not an error of its own: the code comes from whatever errno holds.
    errno = 0;
    // At end of stream receive gives 0 bytes, and the code comes only from errno, here 0.
    EXPECT_EQ(pair.client.receive(buffer, sizeof buffer, received), SocketResult::Success);
    EXPECT_EQ(received, 0);
    errno = ENOTCONN;
    EXPECT_EQ(pair.client.receive(buffer, sizeof buffer, received), SocketResult::NotConnected);
    EXPECT_EQ(received, 0);
}

TEST(SocketIPC, SendToAPeerThatHasGoneAwayFailsWithoutEndingTheProcess) {
    ConnectedPair pair;
    pair.server.reset();
    // The first write may still be taken; the ones after it hit the reset connection, which
    // would raise SIGPIPE without MSG_NOSIGNAL.
    const std::string data(4096, 'x');
    SocketResult last = SocketResult::Success;
    // The loop makes at most 50 sends of 4096 bytes, 5ms apart, and stops at the first result that
    // is not Success.
    for (int i = 0; i < 50 && last == SocketResult::Success; ++i) {
        last = pair.client.send(data.data(), data.size());
        std::this_thread::sleep_for(5ms);
    }
    // Getting here at all means the process was not ended by the failing writes.
    EXPECT_EQ(last, SocketResult::Failure);
}

TEST(SocketIPC, NonBlockingSwitchAndTimeout) {
    ConnectedPair pair;
    char buffer[16];
    long received = 0;

    // Bounds against a hang only: a receive that waited for data would wait out this minute.
    ASSERT_EQ(pair.client.setTimeout(60s), SocketResult::Success);
    ASSERT_EQ(pair.client.setSocketNonBlocking(true), SocketResult::Success);
    auto start = std::chrono::steady_clock::now();
    // With no data waiting, a non-blocking receive fails at once and sets received to -1.
    EXPECT_EQ(pair.client.receive(buffer, sizeof buffer, received), SocketResult::Failure);
    EXPECT_EQ(received, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    ASSERT_EQ(pair.client.setSocketNonBlocking(false), SocketResult::Success);
    ASSERT_EQ(pair.client.setTimeout(200ms), SocketResult::Success);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.client.receive(buffer, sizeof buffer, received), SocketResult::Failure);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The 200ms timeout is checked against 150ms to leave room for timer slack.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 30s);

    // The connection is still usable after a timed-out receive.
    loopback::sendAll(pair.server.get(), "late");
    ASSERT_EQ(pair.client.receive(buffer, sizeof buffer, received), SocketResult::Success);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), "late");
}

TEST(SocketIPC, DestructorClosesTheConnection) {
    const int before = loopback::openDescriptorCount();
    loopback::UniqueFd server;
    {
        ConnectedPair pair;
        // Moving the server end out lets it outlive the pair, so it can watch the client's
        // destructor close the connection.
        server = std::move(pair.server);
    }
    EXPECT_TRUE(loopback::peerClosed(server.get()));
    server.reset();
    // Once the moved server end is reset too, every descriptor the pair opened is gone.
    EXPECT_EQ(loopback::openDescriptorCount(), before);
}

TEST(SocketIPC, MoveConstructionHandsOverTheSocketAndEmptiesTheSource) {
    ConnectedPair pair;
    // Wrapping the source in std::optional lets the test destroy the moved-from object early with
    // reset.
    std::optional<SocketIPC> source{std::move(pair.client)};
    SocketIPC target{std::move(*source)};

    EXPECT_FALSE(source->isServerReady());
    EXPECT_FALSE(source->isAccepted());
    EXPECT_EQ(source->send("x", 1), SocketResult::NoSocket);
    source.reset();  // must not close what target now owns

    EXPECT_TRUE(target.isServerReady());
    expectDelivered(target, pair.server.get(), "moved");
    // A 50ms wait with no close seen shows that destroying the source left target's connection
    // open.
    EXPECT_FALSE(loopback::peerClosed(pair.server.get(), 50ms));
}

TEST(SocketIPC, MoveKeepsTheAcceptedFlag) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const loopback::UniqueFd peer{fds[1]};
    SocketIPC accepted{fds[0]};
    SocketIPC target;
    target = std::move(accepted);
    EXPECT_TRUE(target.isAccepted());
    // The moved-from object loses the accepted flag as well as its descriptor.
    EXPECT_FALSE(accepted.isAccepted());
    EXPECT_EQ(target.connect(1), SocketResult::AcceptedSocket);
    EXPECT_EQ(accepted.connect(1), SocketResult::NoSocket);
}

TEST(SocketIPC, MoveAssignmentReleasesTheTargetsOwnSocket) {
    ConnectedPair first;
    ConnectedPair second;
    // The count is taken after both pairs exist, so the single release is measured against it.
    const int before = loopback::openDescriptorCount();

    // Move assignment closes first.client's own socket before taking the second one, so the count
    // drops by exactly one.
    first.client = std::move(second.client);

    EXPECT_TRUE(loopback::peerClosed(first.server.get()));
    EXPECT_EQ(loopback::openDescriptorCount(), before - 1);
    expectDelivered(first.client, second.server.get(), "second connection");
    EXPECT_EQ(second.client.close(), SocketResult::NoSocket);
}

TEST(SocketIPC, AcceptIntoAnOccupiedTargetReleasesItsOldSocket) {
    unsigned short port = 0;
    SocketIPC server = listeningServer(port);

    ConnectedPair occupant;
    const loopback::UniqueFd client = loopback::connectTo(port);
    const int before = loopback::openDescriptorCount();
    ASSERT_EQ(server.accept(&occupant.client), SocketResult::Success);

    // Accepting into an occupied object closes its old socket and opens the new one, so the count
    // stays level.
    EXPECT_EQ(loopback::openDescriptorCount(), before);
    EXPECT_TRUE(loopback::peerClosed(occupant.server.get()));
    EXPECT_TRUE(occupant.client.isAccepted());
    ASSERT_EQ(occupant.client.send("hi", 2), SocketResult::Success);
    EXPECT_EQ(loopback::readUpTo(client.get(), 2), "hi");
}

TEST(SocketIPC, AcceptWithoutATargetLeavesTheConnectionPending) {
    unsigned short port = 0;
    SocketIPC server = listeningServer(port);
    const loopback::UniqueFd client = loopback::connectTo(port);

    // A null target and the server itself as target are both refused as Failure, leaving the
    // pending client unaccepted.
    EXPECT_EQ(server.accept(nullptr), SocketResult::Failure);
    EXPECT_EQ(server.accept(&server), SocketResult::Failure);
    SocketIPC connection;
    // The same pending connection is still queued, so this accept succeeds.
    EXPECT_EQ(server.accept(&connection), SocketResult::Success);
    EXPECT_TRUE(connection.isAccepted());
}
