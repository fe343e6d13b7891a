// A started fake service, a token of the account user and a small HTTP client for the tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ovra_fake/fake_service.h"

namespace ovra_fake::testing {

using Json = nlohmann::ordered_json;

struct Answer {
  int status = 0;  // 0: no answer (connection failed or cut)
  httplib::Headers headers;
  std::string body;
  httplib::Error error = httplib::Error::Success;

  Json json() const { return Json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start());
    token = svc.issue_token();
  }

  // One request; `auth` false sends no Authorization header. The client is made per request so
  // that a test never keeps a connection open past its end. The read limit only ends a request
  // that hangs: a busy machine makes the demo's 24 MiB of data in ten seconds or more (CTest's
  // own limit still bounds the test).
  Answer call(const std::string& method, const std::string& path, const std::string& body = {},
              httplib::Headers headers = {}, bool auth = true,
              const std::string& content_type = "application/json") {
    httplib::Client cli("127.0.0.1", svc.port());
    cli.set_read_timeout(std::chrono::seconds(120));
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    if (auth) req.headers.emplace("Authorization", "Bearer " + token);
    req.headers.emplace("Accept", "application/json");
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.headers.emplace("Content-Type", content_type);
      req.body = body;
    }
    auto res = cli.send(req);
    Answer a;
    a.error = res.error();
    if (res) {
      a.status = res->status;
      a.headers = res->headers;
      a.body = res->body;
    }
    return a;
  }

  Answer get(const std::string& path, httplib::Headers headers = {}) {
    return call("GET", path, {}, std::move(headers));
  }
  Answer send_json(const std::string& method, const std::string& path, const Json& body) {
    return call(method, path, body.dump());
  }

  FakeService svc;
  std::string token;
};

}  // namespace ovra_fake::testing
