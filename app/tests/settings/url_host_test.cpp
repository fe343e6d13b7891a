#include "app/settings/url_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(UrlHostTest, HostAsTheUrlStandardSerialisesIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://127.0.0.1:8787", "127.0.0.1"},
      {"https://API.Example.COM/v2/", "api.example.com"},
      {"https://user:pw@host.test:443/x?y#z", "host.test"},
      {"http://[2001:DB8:0:0:0:0:0:1]:80/", "[2001:db8::1]"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[0:0:1:0:0:0:0:0]/", "[0:0:1::]"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"http:\\\\host.test\\path", "host.test"},
      {"  https://x.test  ", "x.test"},
      {"HTTPS://x.test", "x.test"},
      {"foo://Opaque.Host/p", "Opaque.Host"},
      // No host, or not a URL: the whole text.
      {"files", "files"},
      {"", ""},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"file:///home/u", "file:///home/u"},
      {"http://", "http://"},
      {"http://host:99999/", "http://host:99999/"},
      {"http://ho st/", "http://ho st/"},
      {"http://256.0.0.1/", "http://256.0.0.1/"},
      {"http://[1::2::3]/", "http://[1::2::3]/"},
      {"127.0.0.1:8787", "127.0.0.1:8787"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::url_host(c.in), c.out) << c.in;
}

TEST(UrlHostTest, ParseTellsAHostFromNone) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      // IPv4 in its number forms; a trailing dot or fewer parts still make an address.
      {"http://0300.0250.1.1/", "192.168.1.1"},
      {"http://1.2.3/", "1.2.0.3"},
      {"http://127.1./", "127.0.0.1"},
      {"http://0x100000000/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://1.256.3.4/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      // Domains: percent-decoded, lower-cased, a trailing dot kept, tabs and line breaks dropped.
      {"http://ex%41mple.com/", "example.com"},
      {"http://EXAMPLE.com./", "example.com."},
      {"http://ex\tam\nple.com/", "example.com"},
      {"http://%zz.test/", std::nullopt},
      {"http://a%20b/", std::nullopt},
      {"http://user@/", std::nullopt},
      {"ws://h.test", "h.test"},
      // IPv6: the first longest zero run is compressed.
      {"http://[::1]:8080", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1.2.3.04]/", std::nullopt},
      // File URLs: "localhost" and no host are both none; a port is an error.
      {"file://host.test/x", "host.test"},
      {"file://localhost/x", std::nullopt},
      {"file://host.test:1/x", std::nullopt},
      // Other schemes need "//" for a host.
      {"foo:bar", std::nullopt},
      {"git+ssh://u@Repo.test:22/x", "Repo.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::parse_url_host(c.in), c.out) << c.in;
}

}  // namespace

namespace {

TEST(UrlOriginTest, SchemeHostAndNonDefaultPort) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    std::optional<uint16_t> port;
  } cases[] = {
      {"HTTPS://App.Example.org:443/x", "https", "app.example.org", std::nullopt},
      {"https://example.org:8443", "https", "example.org", 8443},
      {"http://localhost:80/", "http", "localhost", std::nullopt},
      {"http://localhost:/", "http", "localhost", std::nullopt},
      {"http://127.0.0.1:5173/", "http", "127.0.0.1", 5173},
      {"https://example.org:80/", "https", "example.org", 80},
      {"wss://h.test:443", "wss", "h.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto o = app::url_origin(c.in);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->scheme, c.scheme);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
  for (const char* bad : {"files", "https://h.test:65536/", "https://h.test:8x/", "mailto:a@b"}) {
    EXPECT_FALSE(app::url_origin(bad).has_value()) << bad;
  }
}

}  // namespace
