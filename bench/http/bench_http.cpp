// The HTTP path of the client: building a request, parsing a response, and one
// whole challenge exchange over loopback (connect, send, receive until the
// server closes, decode), set against libcurl doing the same exchange.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend_connection.hpp"
#include "csa_common/http_connection.hpp"
#include "csa_common/http_protocol.hpp"
#include "csc_logging/csc_logging.hpp"
#include "proto/TTVI_CT_zelkDlcChallengeResponse_v3.pb.h"
#include "test_support/scripted_tcp_server.hpp"
#include "vi_connector/vi_connector.hpp"

namespace {

using csa_common::HttpOption;
using csa_common::HttpProtocol;
using kelvane::testing::ScriptedTcpServer;

constexpr const char* kChallenge = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
constexpr const char* kToken =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ2ZWhpY2xlIiwiYXVkIjoiemVsayJ9.c2lnbmF0dXJlLWJ5dGVz";

// The host connector without a configuration file: SocketConnect is plain TCP.
class HostConnector : public vi_connector::VIConnector {
public:
    HostConnector() : VIConnector(NoConfiguration{}) {}
};

std::string ChallengeAnswer() {
    domain::backend::zelkDlc::proto::zelkDlcChallengeResponseType message;
    message.set_tesmochallenge(kChallenge);
    const std::string body = message.SerializeAsString();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/TTVI_CT_zelkDlcChallengeResponse_v3+proto"
           "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ScriptedTcpServer& Server() {
    static ScriptedTcpServer server(
        ScriptedTcpServer::Script().ReceiveRequest().Send(ChallengeAnswer()).Close());
    return server;
}

void BM_BuildChallengeRequest(benchmark::State& state) {
    for (auto _ : state) {
        HttpProtocol protocol;
        protocol.SetOption(HttpOption::Uri, "/zelk/v3/challenge");
        protocol.SetOption(HttpOption::Host, "backend.example");
        protocol.SetOption(HttpOption::ContentType,
                           "application/TTVI_CO_ZelkDlcChallengeRequest_v1+proto");
        protocol.SetOption(HttpOption::Accept,
                           "application/TTVI_CT_zelkDlcChallengeResponse_v3+proto");
        protocol.SetOption(HttpOption::Authorization, std::string("Bearer ") + kToken);
        protocol.SetOption(HttpOption::Connection, "close");
        benchmark::DoNotOptimize(protocol.GET().data());
    }
}
BENCHMARK(BM_BuildChallengeRequest);

void BM_ParseDownloadResponse(benchmark::State& state) {
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x+proto\r\n"
        "Content-Length: 4096\r\nConnection: close\r\n\r\n" +
        std::string(4096, 'Q');
    for (auto _ : state) {
        HttpProtocol protocol;
        protocol.ParseResponse(response);
        benchmark::DoNotOptimize(protocol.ResponsePayload().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_ParseDownloadResponse);

void BM_ChallengeExchange_kelvane(benchmark::State& state) {
    const auto url = Server().Url("/zelk/v3/challenge");
    kelvane_client::BackendConnection sut(std::make_shared<HostConnector>());
    for (auto _ : state) {
        std::string challenge;
        sut.ChallengeRequest(kToken, url, challenge);
        if (challenge != kChallenge) {
            state.SkipWithError("no challenge");
            break;
        }
    }
}
BENCHMARK(BM_ChallengeExchange_kelvane)->UseRealTime();

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_ChallengeExchange_libcurl(benchmark::State& state) {
    const auto url = Server().Url("/zelk/v3/challenge");
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header :
         {std::string("Content-Type: application/TTVI_CO_ZelkDlcChallengeRequest_v1+proto"),
          std::string("Accept: application/TTVI_CT_zelkDlcChallengeResponse_v3+proto"),
          std::string("Authorization: Bearer ") + kToken, std::string("Connection: close"),
          std::string("Content-Length: 0")}) {
        headers = curl_slist_append(headers, header.c_str());
    }
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    for (auto _ : state) {
        body.clear();
        long status = 0;
        domain::backend::zelkDlc::proto::zelkDlcChallengeResponseType message;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
            !message.ParseFromString(body) || message.tesmochallenge() != kChallenge) {
            state.SkipWithError("no challenge");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_ChallengeExchange_libcurl)->UseRealTime();

// Prints the usual table, then the exchange's time per call against libcurl's.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that saved output stays readable.
    SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (!run.error_occurred &&
                (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
                unit_ = benchmark::GetTimeUnitString(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ours = times_.find("BM_ChallengeExchange_kelvane");
        const auto curl = times_.find("BM_ChallengeExchange_libcurl");
        if (ours != times_.end() && curl != times_.end() && curl->second > 0) {
            std::printf("\nchallenge exchange: kelvane %.1f %s, libcurl %.1f %s, ratio %.2f\n",
                        ours->second, unit_.c_str(), curl->second, unit_.c_str(),
                        ours->second / curl->second);
            std::fflush(stdout);
        }
    }

private:
    std::map<std::string, double> times_;
    std::string unit_;
};

}  // namespace

int main(int argc, char** argv) {
    // The client's log lines are part of its cost, but writing them to a
    // terminal would measure the terminal; KELVANE_LOG=console shows them.
    setenv("KELVANE_LOG", "none", 0);
    csc_logging::CSCLogging::InitLogging("KV");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
