// The system proxy lookup: its decisions over injected platform answers, and the Linux layer
// (GSettings in memory, the http_proxy variable) for real.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../files/report_capture.hpp"
#include "exceptions.hpp"
#include "log_capture.hpp"
#include "proxy.hpp"
#include "rest.hpp"

namespace {

using proxy::HttpProxySettings;
using proxy::Platform;
using proxy::StoredCredentials;

struct Fake {
    std::optional<HttpProxySettings> settings;
    std::optional<StoredCredentials> credentials;
    std::vector<std::string> lookups;

    Platform platform() {
        return Platform{[this] { return settings; },
                        [this](std::string_view host) {
                            lookups.emplace_back(host);
                            return credentials;
                        }};
    }
};

TEST(ProxyConfiguration, DecisionTable) {
    struct Case {
        const char* name;
        std::optional<HttpProxySettings> settings;
        std::optional<StoredCredentials> credentials;
        const char* proxy;
        const char* user;
        const char* password;
        std::vector<std::string> lookups;
    };
    const Case cases[] = {
        {"no settings", std::nullopt, StoredCredentials{"u", "p"}, "", "", "", {}},
        {"disabled (an https proxy may be on)",
         HttpProxySettings{false, "proxy.lan", 3128, ""},
         StoredCredentials{"u", "p"},
         "",
         "",
         "",
         {}},
        {"host and port",
         HttpProxySettings{true, "proxy.lan", 3128, ""},
         StoredCredentials{"u", "p"},
         "proxy.lan:3128",
         "u",
         "p",
         {"proxy.lan"}},
        {"no port entry",
         HttpProxySettings{true, "proxy.lan", std::nullopt, ""},
         StoredCredentials{"u", "p"},
         "proxy.lan",
         "u",
         "p",
         {"proxy.lan"}},
        {"no stored password",
         HttpProxySettings{true, "10.0.0.1", 8080, ""},
         std::nullopt,
         "10.0.0.1:8080",
         "",
         "",
         {"10.0.0.1"}},
        {"enabled without host",
         HttpProxySettings{true, "", 8080, ""},
         StoredCredentials{"u", "p"},
         "",
         "",
         "",
         {}},
        {"password that is UTF-8 text",
         HttpProxySettings{true, "h", 1, ""},
         StoredCredentials{"ü", "pä:ss@"},
         "h:1",
         "ü",
         "pä:ss@",
         {"h"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fake fake{c.settings, c.credentials, {}};
        const auto r = proxy::getProxyConfiguration(fake.platform());
        EXPECT_EQ(r.proxy, c.proxy);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(fake.lookups, c.lookups) << "credentials are looked up by host, without port";
    }
}

// An IPv6 literal is put in brackets (libcurl would take its last group for the port); the
// exempted hosts are written as libcurl's no-proxy list.
TEST(ProxyConfiguration, Ipv6HostsAndExemptions) {
    struct Case {
        const char* name;
        HttpProxySettings settings;
        const char* proxy;
        const char* noProxy;
        std::map<int, std::string> noProxyOnPort{};
        std::vector<std::string> ipv6Ranges{};
    };
    const Case cases[] = {
        {"IPv6 literal", {true, "::1", 8888, "", {}}, "[::1]:8888", ""},
        {"IPv6 without port", {true, "fe80::1", std::nullopt, "", {}}, "[fe80::1]", ""},
        {"IPv6 with zone", {true, "fe80::1%eth0", 3128, "", {}}, "[fe80::1%25eth0]:3128", ""},
        {"IPv6 after a user part", {true, "al:pw@::1", 8888, "", {}}, "al:pw@[::1]:8888", ""},
        {"IPv6 with a scheme",
         {true, "2001:db8::2", 1080, "socks5h", {}},
         "socks5h://[2001:db8::2]:1080",
         ""},
        {"already in brackets", {true, "[::1]", 8888, "", {}}, "[::1]:8888", ""},
        {"IPv4 and names stay", {true, "10.0.0.1", 8080, "", {}}, "10.0.0.1:8080", ""},
        {"not an address", {true, "proxy.lan:1", 8080, "", {}}, "proxy.lan:1:8080", ""},
        {"desktop ignore-hosts",
         {true, "proxy.lan", 3128, "", {"localhost", "127.0.0.0/8", "::1"}},
         "proxy.lan:3128",
         "localhost,127.0.0.0/8,::1"},
        {"wildcards, brackets, ports and blanks",
         {true,
          "proxy.lan",
          3128,
          "",
          {"*.corp.example", ".lan", " intranet ", "[::1]", "[fe80::]/10", "svc.example:443",
           "[2001:db8::1]:8443", "", "a b", "x,y", "10.0.0.0/8", "fe80::/10"}},
         "proxy.lan:3128",
         ".corp.example,.lan,intranet,::1,10.0.0.0/8",
         {{443, "svc.example"}, {8443, "2001:db8::1"}},
         {"fe80::/10"}},
        {"a '*' among desktop entries",
         {true, "proxy.lan", 3128, "", {"*.corp.example", "svc.example:443", " * ", "fe80::/10"}},
         "proxy.lan:3128",
         "*"},
        {"a '*' for one port",
         {true, "proxy.lan", 3128, "", {"intranet", "svc.example:443", "*:443", "x:80"}},
         "proxy.lan:3128",
         "intranet",
         {{80, "x"}, {443, "*"}}},
        {"the no_proxy variable's own form",
         {true,
          "proxy.lan",
          3128,
          "",
          {"*.corp.example", "svc.example:443", "*"},
          proxy::ExemptionRules::noProxyVariable},
         "proxy.lan:3128",
         ".corp.example,svc.example,*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fake fake{c.settings, std::nullopt, {}};
        const auto r = proxy::getProxyConfiguration(fake.platform());
        EXPECT_EQ(r.proxy, c.proxy);
        EXPECT_EQ(r.noProxy, c.noProxy);
        EXPECT_EQ(r.noProxyOnPort, c.noProxyOnPort);
        EXPECT_EQ(r.ipv6Ranges, c.ipv6Ranges);
    }
}

TEST(ProxyConfiguration, CredentialsAreMaskedInTextsThatRepeatTheProxy) {
    struct Case {
        const char* text;
        const char* proxy;
        const char* masked;
    };
    const Case cases[] = {
        {"Unsupported proxy syntax in 'al:pw@bad host:3128'", "al:pw@bad host:3128",
         "Unsupported proxy syntax in '***@bad host:3128'"},
        {"x al:pw@h:1 and al:pw@h:1", "http://al:pw@h:1/", "x ***@h:1 and ***@h:1"},
        {"user@[::1]:8888 refused", "user@[::1]:8888", "***@[::1]:8888 refused"},
        {"no user part: h:1", "h:1", "no user part: h:1"},
        {"mail@h.example", "proxy.lan:3128", "mail@h.example"},
        {"", "al:pw@h", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(proxy::withoutCredentials(c.text, c.proxy), c.masked);
    }
}

// Environment of one test: proxy variables and an in-memory GSettings backend.
class SystemProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(SystemProxy, EnvironmentVariable) {
    struct Case {
        const char* name;
        const char* value;
        const char* proxy;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http_proxy", "http://proxy.lan:3128/", "proxy.lan:3128", "", ""},
        {"http_proxy", "proxy.lan:3128", "proxy.lan:3128", "", ""},
        {"http_proxy", "http://proxy.lan", "proxy.lan", "", ""},
        {"HTTP_PROXY", "http://al%40ice:p%3Aw@127.0.0.1:8888", "127.0.0.1:8888", "al@ice", "p:w"},
        {"http_proxy", "http://user@[::1]:3128", "[::1]:3128", "user", ""},
        {"http_proxy", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(c.name, c.value, 1);
        const auto r = proxy::getProxyConfiguration();
        ::unsetenv(c.name);
        EXPECT_EQ(r.proxy, c.proxy);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.password, c.password);
    }
}

// A proxy that is not plain HTTP keeps its scheme, so that libcurl speaks its protocol; a variable
// that cannot be used as written is ignored with a warning, never guessed at.
TEST_F(SystemProxy, EnvironmentVariableKeepsTheSchemeAndRefusesWhatItCannotUse) {
    const std::string badScheme =
        "warning Proxy variable http_proxy ignored: unsupported proxy scheme";
    const std::string badPort = "warning Proxy variable http_proxy ignored: invalid port";
    struct Case {
        const char* value;
        const char* proxy;
        const char* user;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {"socks5h://proxy.lan:1080", "socks5h://proxy.lan:1080", "", ""},
        {"SOCKS5://al:pw@proxy.lan:1080/", "socks5://proxy.lan:1080", "al", ""},
        {"socks4://10.0.0.1:1080", "socks4://10.0.0.1:1080", "", ""},
        {"socks4a://[::1]:9050", "socks4a://[::1]:9050", "", ""},
        {"https://proxy.lan:443", "https://proxy.lan:443", "", ""},
        {"https://proxy.lan", "https://proxy.lan", "", ""},
        {"HTTP://proxy.lan:3128", "proxy.lan:3128", "", ""},
        {"proxy.lan:65535", "proxy.lan:65535", "", ""},
        {"ftp://proxy.lan:21", "", "", badScheme},
        {"socks://proxy.lan:1080", "", "", badScheme},
        {"proxy.lan:abc", "", "", badPort},
        {"http://proxy.lan:80x/", "", "", badPort},
        {"socks5h://proxy.lan:65536", "", "", badPort},
        {"proxy.lan:0", "", "", badPort},
        {"proxy.lan:-1", "", "", badPort},
        {"proxy.lan:99999999999", "", "", badPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("http_proxy", c.value, 1);
        LogCapture log;
        const auto r = proxy::getProxyConfiguration();
        ::unsetenv("http_proxy");
        EXPECT_EQ(r.proxy, c.proxy);
        EXPECT_EQ(r.user, c.user);
        const auto lines = log.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.warning});
        }
    }
}

TEST_F(SystemProxy, DesktopSettingsComeFirst) {
    ::setenv("http_proxy", "http://env.lan:1", 1);
    GSettings* top = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "desk.lan");
    g_settings_set_int(http, "port", 3128);

    // Mode "none": the desktop says nothing, so the variable applies.
    EXPECT_EQ(proxy::getProxyConfiguration().proxy, "env.lan:1");

    g_settings_set_string(top, "mode", "manual");
    auto r = proxy::getProxyConfiguration();
    EXPECT_EQ(r.proxy, "desk.lan:3128");
    EXPECT_EQ(r.user, "");

    g_settings_set_boolean(http, "use-authentication", TRUE);
    g_settings_set_string(http, "authentication-user", "bob");
    g_settings_set_string(http, "authentication-password", "s3cret");
    r = proxy::getProxyConfiguration();  // read afresh: no restart needed
    EXPECT_EQ(r.proxy, "desk.lan:3128");
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(r.password, "s3cret");

    g_settings_set_int(http, "port", 0);
    EXPECT_EQ(proxy::getProxyConfiguration().proxy, "desk.lan");

    // Manual mode with only an HTTPS proxy: no HTTP proxy from the desktop.
    g_settings_set_string(http, "host", "");
    ::unsetenv("http_proxy");
    r = proxy::getProxyConfiguration();
    EXPECT_EQ(r.proxy, "");
    EXPECT_EQ(r.user, "");
    g_object_unref(http);
    g_object_unref(top);
}

// Each source's exemptions go with its own proxy: no_proxy (else NO_PROXY) with the variable,
// ignore-hosts with the desktop's proxy.
TEST_F(SystemProxy, ExemptionsComeWithTheirProxy) {
    ::setenv("http_proxy", "http://env.lan:1", 1);
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "");
    ::setenv("NO_PROXY", "upper.example", 1);
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "upper.example");
    ::setenv("no_proxy", "127.0.0.1,,localhost, .lan", 1);
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "127.0.0.1,localhost,.lan");

    GSettings* top = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "desk.lan");
    g_settings_set_int(http, "port", 0);
    g_settings_set_string(top, "mode", "manual");
    auto r = proxy::getProxyConfiguration();
    EXPECT_EQ(r.proxy, "desk.lan");
    EXPECT_EQ(r.noProxy, "localhost,127.0.0.0/8,::1") << "the desktop's default list";
    const char* none[] = {nullptr};
    g_settings_set_strv(top, "ignore-hosts", none);
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "");
    // The REST client hands the list on with the proxy.
    const char* hosts[] = {"*.corp.example", nullptr};
    g_settings_set_strv(top, "ignore-hosts", hosts);
    const auto [proxies, authentication] = zentravo::rest::getProxy();
    EXPECT_EQ(proxies,
              (zentravo::rest::Proxies{{"https", "desk.lan"}, {"no_proxy", ".corp.example"}}));
    g_object_unref(http);
    g_object_unref(top);
}

// The desktop's ignore-hosts in GSettings, for the desktop's manual proxy at proxy.test:3128.
void setDesktopProxy(const std::vector<std::string>& ignoreHosts) {
    GSettings* top = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "proxy.test");
    g_settings_set_int(http, "port", 3128);
    std::vector<const char*> list;
    for (const auto& host : ignoreHosts) {
        list.push_back(host.c_str());
    }
    list.push_back(nullptr);
    g_settings_set_strv(top, "ignore-hosts", list.data());
    g_settings_set_string(top, "mode", "manual");
    g_object_unref(http);
    g_object_unref(top);
}

struct CurlEasyFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

constexpr const char* kProxyAddress = "127.0.0.7";

// Whether libcurl, given the proxy and the no-proxy list, sends a request for `url` through the
// proxy: the first address it opens a socket for tells, and the socket is refused so that nothing
// leaves the machine. `resolve` holds libcurl's "host:port:address" entries for the names.
bool curlUsesProxy(const std::string& url, const std::string& proxy, const std::string& noProxy,
                   const std::string& resolve) {
    const std::unique_ptr<CURL, CurlEasyFree> handle{curl_easy_init()};
    std::unique_ptr<curl_slist, CurlListFree> names{
        curl_slist_append(nullptr, "proxy.test:3128:127.0.0.7")};
    if (!resolve.empty()) {
        names.reset(curl_slist_append(names.release(), resolve.c_str()));
    }
    std::string opened;
    curl_opensocket_callback open = [](void* data, curlsocktype, curl_sockaddr* address) {
        char text[INET6_ADDRSTRLEN] = "";
        if (address->family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, text,
                        sizeof text);
        } else if (address->family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, text,
                        sizeof text);
        }
        auto& first = *static_cast<std::string*>(data);
        if (first.empty()) {
            first = text;
        }
        return CURL_SOCKET_BAD;
    };
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, names.get());
    curl_easy_setopt(handle.get(), CURLOPT_OPENSOCKETFUNCTION, open);
    curl_easy_setopt(handle.get(), CURLOPT_OPENSOCKETDATA, &opened);
    const CURLcode result = curl_easy_perform(handle.get());
    EXPECT_EQ(result, CURLE_COULDNT_CONNECT) << curl_easy_strerror(result);
    EXPECT_FALSE(opened.empty()) << url;
    return opened == kProxyAddress;
}

// GLib's own resolver of the desktop's ignore-hosts (the desktop's proxy module hands the list to
// it): whether it sends `url` straight to the host.
bool desktopGoesDirect(const std::vector<std::string>& ignoreHosts, const std::string& url) {
    std::vector<gchar*> list;
    for (const auto& host : ignoreHosts) {
        list.push_back(const_cast<gchar*>(host.c_str()));
    }
    list.push_back(nullptr);
    GProxyResolver* resolver = g_simple_proxy_resolver_new("http://proxy.test:3128", list.data());
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    const bool direct =
        proxies != nullptr && proxies[0] != nullptr && std::string_view{proxies[0]} == "direct://";
    g_strfreev(proxies);
    g_clear_error(&error);
    g_object_unref(resolver);
    return direct;
}

// libcurl reaches directly exactly the hosts that the desktop does with the same ignore-hosts:
// its names with their subdomains, however they are written, its addresses and ranges, and its
// entries for one port only in URLs that name that port; entries the desktop cannot read exempt
// nothing. The one deliberate difference: a "*" entry exempts every host (for its port only, when
// it names one), where GLib's resolver takes it for no host.
TEST_F(SystemProxy, DesktopExemptionsReachWhatTheDesktopReaches) {
    struct Case {
        std::vector<std::string> ignoreHosts;
        std::vector<std::string> direct;   // host[:port] of https URLs
        std::vector<std::string> proxied;  // the same
        // false: GLib's resolver proxies every host that a "*" entry exempts here. Whoever lists
        // "*" means every host, as no_proxy's "*" does and as a list of "*" alone always did.
        bool likeGlib = true;
    };
    const Case cases[] = {
        {{"*.example.com"},
         {"example.com", "a.example.com", "b.a.example.com", "A.Example.COM"},
         {"xexample.com", "example.org", "example.com.evil"}},
        {{".lan", "intranet"}, {"lan", "x.lan", "intranet", "a.intranet"}, {"xlan", "intranet2"}},
        {{"localhost", "*"},
         {"localhost", "example.com", "10.1.2.3", "[::1]", "[2001:db8::1]:8443"},
         {},
         false},
        {{"*"}, {"example.com", "127.0.0.1", "localhost"}, {}, false},
        {{" * ", "fe80::/10", "svc.example:8443", "foo.*"},
         {"[fe80::5]", "svc.example:8443", "other.example", "foo.bar"},
         {},
         false},
        {{"*:8443", "svc.example", "fe80::/10"},
         {"example.com:8443", "10.1.1.1:8443", "[::2]:8443", "svc.example", "[fe80::5]"},
         {"example.com", "example.com:8444", "10.1.1.1", "[::2]"},
         false},
        {{"svc.example:8443", "[::1]:8443", "10.1.1.1:80"},
         {"svc.example:8443", "a.svc.example:8443", "[::1]:8443", "10.1.1.1:80"},
         {"svc.example", "svc.example:443", "svc.example:8444", "[::1]", "10.1.1.1",
          "other.example:8443"}},
        {{"10.0.0.0/8", "::1", "fe80::/10", "2001:db8::/127", "192.168.1.1"},
         {"10.2.3.4", "[::1]", "[fe80::5]", "[febf::1]", "[2001:db8::1]:8443", "192.168.1.1"},
         {"11.0.0.1", "192.168.1.2", "[fec0::1]", "[2001:db8::2]", "[::2]", "localhost"}},
        {{"*example.com", "foo.*", "10.*", "[fe80::]/10",
          "b\xC3\xBC"
          "cher.example",
          "svc:99999", "svc:x", "*.", "a b"},
         {},
         {"myexample.com", "foo.bar", "10.1.1.1", "[fe80::5]", "xn--bcher-kva.example", "svc:9999",
          "svc"}},
    };
    for (const auto& c : cases) {
        setDesktopProxy(c.ignoreHosts);
        const auto [proxies, authentication] = zentravo::rest::getProxy();
        ASSERT_EQ(proxies.at("https"), "proxy.test:3128");
        for (const bool direct : {true, false}) {
            for (const auto& host : direct ? c.direct : c.proxied) {
                const std::string url = "https://" + host + "/";
                SCOPED_TRACE(url + " with ignore-hosts " + testing::PrintToString(c.ignoreHosts));
                const std::string noProxy = zentravo::rest::noProxyFor(proxies, url);
                // Names resolve to a documentation address, so that a direct attempt shows.
                const std::string name =
                    host.starts_with('[') ? "" : host.substr(0, host.find(':'));
                const std::string port =
                    host.find(':') != std::string::npos && !host.starts_with('[')
                        ? host.substr(host.find(':') + 1)
                        : "443";
                const bool isAddress =
                    !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
                const std::string resolve =
                    name.empty() || isAddress ? "" : name + ":" + port + ":192.0.2.1";
                if (c.likeGlib) {
                    EXPECT_EQ(desktopGoesDirect(c.ignoreHosts, url), direct)
                        << "the desktop's view";
                }
                EXPECT_EQ(curlUsesProxy(url, "proxy.test:3128", noProxy, resolve), !direct)
                    << "no-proxy list \"" << noProxy << "\"";
            }
        }
    }
}

// Entries the desktop cannot read, or reads otherwise than their writer may have meant, are
// named in the log, escaped, once however many requests look them up.
TEST_F(SystemProxy, UnusableDesktopExemptionsAreLoggedOnce) {
    LogCapture log;
    setDesktopProxy({"logged.example", "*logged.example", "[fe80::]/64", "logged:0",
                     "two\nlines.example", "sp ace"});
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "logged.example");
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "logged.example");
    const std::vector<std::string> expected{
        "warning Proxy exemption '*logged.example' not used: only a leading '*.' is a wildcard",
        "warning Proxy exemption '[fe80::]/64' not used: not a host name, address or range",
        "warning Proxy exemption 'logged:0' not used: not a valid port",
        "warning Proxy exemption 'two\\nlines.example' not used: not a host name, address or range",
        "warning Proxy exemption 'sp ace' not used: not a host name, address or range",
    };
    EXPECT_EQ(log.lines(), expected);
    // One of them again in another list: already named.
    setDesktopProxy({"sp ace", "[fe80::1]/64"});
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "");
    EXPECT_EQ(log.lines().size(), expected.size() + 1);
    EXPECT_EQ(log.lines().back(),
              "warning Proxy exemption '[fe80::1]/64' not used: not a host name, address or range");
    // A "*" exempts every host: it is used, and not named.
    setDesktopProxy({"*", "*:8443"});
    EXPECT_EQ(proxy::getProxyConfiguration().noProxy, "*");
    EXPECT_EQ(log.lines().size(), expected.size() + 1);
}

// Credentials typed into the desktop's proxy host reach neither the log nor the error reports
// when libcurl names the host in its error.
TEST_F(SystemProxy, CredentialsInTheProxyHostAreMaskedInLogAndReports) {
    files_test::ReportCapture reports;
    GSettings* top = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "alice:s3cret@proxy host");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_string(top, "mode", "manual");
    // The desktop's default exemptions hold loopback, where the request goes.
    const char* none[] = {nullptr};
    g_settings_set_strv(top, "ignore-hosts", none);
    const std::string url = "https://127.0.0.1:9/ip";
    const std::string masked = "Unsupported proxy syntax in '***@proxy host:3128'";
    std::string thrown;
    std::vector<std::string> lines;
    {
        LogCapture log;
        EXPECT_FALSE(zentravo::rest::getRequest(url, false, false));
        try {
            (void)zentravo::rest::getRequest(url, true, false);
        } catch (const zentravo::except::RetryableException& e) {
            thrown = e.describe();
        }
        lines = log.lines();
    }
    g_object_unref(http);
    g_object_unref(top);
    EXPECT_NE(thrown.find(masked), std::string::npos) << thrown;
    std::string all;
    for (const auto& line : lines) {
        all += line + "\n";
    }
    EXPECT_NE(all.find(masked), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    const auto seen = reports.collect();
    ASSERT_FALSE(seen.reports.empty());
    for (const auto& report : seen.reports) {
        EXPECT_EQ(report.detail.find("s3cret"), std::string::npos) << report.detail;
    }
    EXPECT_NE(seen.reports.front().detail.find(masked), std::string::npos)
        << seen.reports.front().detail;
}

}  // namespace
