#include "csa_common/http_protocol.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace csa_common {
namespace {

using namespace std::string_literals;

// While set, every block freed is searched for it first.
std::atomic<const char*> g_secret{nullptr};
std::atomic<bool> g_secretFreed{false};

void Release(void* block) noexcept {
    const char* secret = g_secret;
    if (block != nullptr && secret != nullptr &&
        std::string_view(static_cast<const char*>(block), malloc_usable_size(block)).find(secret) !=
            std::string_view::npos) {
        g_secretFreed = true;
    }
    std::free(block);
}
// A null value sets a flag.
using Options = std::vector<std::pair<HttpOption, const char*>>;

const Options kAllHeaders = {{HttpOption::Uri, "/a/b?x=1"},
                             {HttpOption::Host, "backend.example"},
                             {HttpOption::ContentType, "application/x+proto"},
                             {HttpOption::Accept, "application/y+proto"},
                             {HttpOption::Authorization, "Bearer t0k"},
                             {HttpOption::Connection, "close"}};

TEST(HttpProtocolTest, RequestsCarryTheirHeadersInFixedOrder) {
    const std::string fields =
        " /a/b?x=1 HTTP/1.1\r\nHost: backend.example\r\nContent-Type: application/x+proto\r\n"
        "Accept: application/y+proto\r\n";
    const std::string tail = "Connection: close\r\nContent-Length: 6\r\n\r\n";
    const std::string body = "\x0a\x02hi\x00z"s;
    const struct {
        const char* name;
        const std::string& (HttpProtocol::*build)();
        Options options;
        std::string sent;
    } cases[] = {
        {"GET", &HttpProtocol::GET, kAllHeaders,
         "GET" + fields + "Authorization: Bearer t0k\r\n" + tail + body},
        {"POST", &HttpProtocol::POST, kAllHeaders,
         "POST" + fields + "Authorization: Bearer t0k\r\n" + tail + body},
        // PUT never sends the token and waits for 100-continue before its body.
        {"PUT", &HttpProtocol::PUT, kAllHeaders,
         "PUT" + fields + "Expect: 100-continue\r\n" + tail},
        {"empty values and options of the wrong kind or none leave headers out",
         &HttpProtocol::PUT,
         {{static_cast<HttpOption>(11), "eleven"},
          {HttpOption::Host, nullptr},
          {HttpOption::ContentType, ""},
          {HttpOption::ContentLength, ""},
          {HttpOption{0}, "zero"},
          {HttpOption{0}, nullptr}},
         "PUT  HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"},
        // The values are the interface: callers may pass the number.
        {"options by their numbers",
         &HttpProtocol::POST,
         {{HttpOption{2}, "/2"},
          {HttpOption{3}, "3"},
          {HttpOption{4}, "4"},
          {HttpOption{5}, "5"},
          {HttpOption{6}, "66"},
          {HttpOption{7}, "7"},
          {HttpOption{8}, "8"}},
         "POST /2 HTTP/1.1\r\nHost: 3\r\nContent-Type: 5\r\nAccept: 8\r\nAuthorization: 7\r\n"
         "Connection: 4\r\nContent-Length: 66\r\n\r\n" +
             body},
        {"inline PUT",
         &HttpProtocol::PUT,
         {{HttpOption{1}, nullptr}},
         "PUT  HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n" + body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProtocol sut;
        sut.SetOption(HttpOption{9}, body);  // Payload
        for (const auto& [option, value] : c.options) {
            value == nullptr ? sut.SetOption(option) : sut.SetOption(option, value);
        }

        EXPECT_EQ((sut.*c.build)(), c.sent);
        EXPECT_EQ(sut.RequestHeader(), c.sent.substr(0, c.sent.find("\r\n\r\n") + 4));
        EXPECT_EQ(sut.RequestPayload(), body);
    }
}

TEST(HttpProtocolTest, DefaultsForgetEveryOptionAndFlagButNotTheLastExchange) {
    HttpProtocol sut;
    for (const auto& [option, value] : kAllHeaders) {
        sut.SetOption(option, value);
    }
    sut.SetOption(HttpOption::ContentLength, "9");
    sut.SetOption(HttpOption::Payload, "body");
    sut.SetOption(HttpOption::InlinePutPayload);
    sut.SetOption(HttpOption::SkipResponsePayload);
    const std::string request = sut.POST();
    sut.ParseResponse("HTTP/1.1 201 Created\r\n\r\n");

    sut.SetDefaultValues();

    EXPECT_EQ(sut.RequestHeader() + "body", request);
    EXPECT_EQ(sut.ResponseStatusCode(), 201);
    EXPECT_EQ(sut.POST(), "POST  HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(sut.PUT(),
              "PUT  HTTP/1.1\r\nContent-Type: text/html\r\nExpect: 100-continue\r\n"
              "Content-Length: 0\r\n\r\n");
    sut.ParseResponse("HTTP/1.1 200 OK\r\n\r\nkept");
    EXPECT_EQ(sut.ResponsePayload(), "kept");
}

TEST(HttpProtocolTest, ResponseSplitsIntoStatusHeaderAndPayloadAndUnknownCodesReadAs255) {
    // Each response follows a 404 on the same object; what a broken one leaves alone stays.
    const struct {
        const char* name;
        std::string response;
        std::uint16_t status;
        std::string header;
        std::string payload;
    } cases[] = {
        {"binary body kept whole", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n\x00\r\n\r\n\xff"s, 200,
         "HTTP/1.1 200 OK\r\nA: b", "\x00\r\n\r\n\xff"s},
        {"only the first header is read", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nabc",
         100, "HTTP/1.1 100 Continue", "HTTP/1.1 200 OK\r\n\r\nabc"},
        {"empty", "", 4095, "HTTP/1.1 404 Not Found", ""},
        {"no header end", "HTTP/1.1 500 Internal", 4095, "HTTP/1.1 404 Not Found", ""},
        {"only the header end", "\r\n\r\n", 404, "", ""},
        {"not HTTP", "ICY 200 OK\r\n\r\nnew", 404, "ICY 200 OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProtocol sut;
        sut.ParseResponse("HTTP/1.1 404 Not Found\r\n\r\nold");

        sut.ParseResponse(c.response);

        EXPECT_EQ(sut.ResponseStatusCode(), c.status);
        EXPECT_EQ(sut.ResponseHeader(), c.header);
        EXPECT_EQ(sut.ResponsePayload(), c.payload);
    }
    HttpProtocol skipping;
    skipping.SetOption(HttpOption{10});  // SkipResponsePayload
    skipping.ParseResponse("HTTP/1.1 201 Created\r\n\r\nbody");
    EXPECT_EQ(skipping.ResponsePayload(), "");
    // The edges of each known range; 300 is left out on purpose.
    const std::pair<const char*, std::uint16_t> codes[] = {
        {"20", 255},  {"100", 100}, {"206", 206}, {"207", 255}, {"300", 255},
        {"301", 301}, {"306", 255}, {"307", 307}, {"417", 417}, {"418", 255},
        {"505", 505}, {"506", 255}, {"-1", 255},  {"101", 101}, {"102", 255}};
    for (const auto& [code, status] : codes) {
        skipping.ParseResponse("HTTP/1.1 "s + code + " X\r\n\r\n");
        EXPECT_EQ(skipping.ResponseStatusCode(), status) << code;
    }
    // A header of just "HTTP" is long enough to be read, and has no code to convert.
    EXPECT_THROW(skipping.ParseResponse("HTTP\r\n\r\n"), std::invalid_argument);
}

TEST(HttpProtocolTest, TheTokenIsWipedFromEveryBlockBeforeItIsFreed) {
    auto sut = std::make_unique<HttpProtocol>();
    sut->SetOption(HttpOption::Authorization, "Bearer a-token-longer-than-an-inline-string");
    sut->POST();

    g_secret = "a-token-longer";
    sut.reset();
    g_secret = nullptr;

    EXPECT_FALSE(g_secretFreed);
}

}  // namespace
}  // namespace csa_common

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    return block != nullptr ? block : throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    csa_common::Release(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
    csa_common::Release(block);
}
