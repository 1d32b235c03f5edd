// The system proxy lookup: its decisions over injected platform answers, and the Linux layer
// (GSettings in memory, the http_proxy variable) for real.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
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
           "[2001:db8::1]:8443", "", "a b", "x,y", "*"}},
         "proxy.lan:3128",
         ".corp.example,.lan,intranet,::1,fe80::/10,svc.example,2001:db8::1,*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fake fake{c.settings, std::nullopt, {}};
        const auto r = proxy::getProxyConfiguration(fake.platform());
        EXPECT_EQ(r.proxy, c.proxy);
        EXPECT_EQ(r.noProxy, c.noProxy);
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
