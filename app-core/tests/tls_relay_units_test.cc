// The relay's parts that need no network: the meter, the operation deadline, PEM reading, server names, error
// classification.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/tls_relay/deadline.h"
#include "core/tls_relay/pem.h"
#include "core/tls_relay/meter.h"
#include "core/tls_relay/tls.h"
#include "tls_relay_support.h"

namespace {

using namespace std::chrono_literals;
using tls_relay::IoKind;
using tls_relay::RelayMeter;

RelayMeter::Clock::time_point fake_now_value{};
RelayMeter::Clock::time_point fake_now() { return fake_now_value; }

TEST(RelayMeter, StartsAtZero) {
  RelayMeter meter;
  EXPECT_EQ(meter.sample().bytes, 0u);
  EXPECT_EQ(meter.sample().busy_ns, 0u);
}

TEST(RelayMeter, WriteInProgressShowsAsBusyBeforeItEnds) {
  fake_now_value = RelayMeter::Clock::time_point(100s);
  RelayMeter meter(&fake_now);
  const auto start = meter.now();
  meter.begin();
  fake_now_value += 3s;
  const auto during = meter.sample();
  EXPECT_EQ(during.bytes, 0u);
  EXPECT_GE(during.busy_ns, 3'000'000'000u);
  fake_now_value += 1s;
  meter.end(start, 16384);
  const auto after = meter.sample();
  EXPECT_EQ(after.bytes, 16384u);
  EXPECT_EQ(after.busy_ns, 4'000'000'000u);
  fake_now_value += 5s;  // idle time is not busy time
  EXPECT_EQ(meter.sample().busy_ns, 4'000'000'000u);
}

TEST(RelayMeter, FailedWriteCountsTimeButNoBytes) {
  fake_now_value = RelayMeter::Clock::time_point(10s);
  RelayMeter meter(&fake_now);
  const auto start = meter.now();
  meter.begin();
  fake_now_value += 15s;
  meter.end(start, 0);
  EXPECT_EQ(meter.sample().bytes, 0u);
  EXPECT_EQ(meter.sample().busy_ns, 15'000'000'000u);
}

// A deadline whose timer fires for the operation bound to it; the due times are in the past or an hour ahead, so
// the io_context decides, not the machine's speed.
struct DeadlineFixture {
  using Clock = tls_relay::OperationDeadline::Clock;
  boost::asio::io_context io;
  tls_relay::OperationDeadline deadline{io.get_executor()};
  int cancelled = 0;  // terminal cancellations seen by the bound operations

  void arm(Clock::duration from_now) {
    deadline.arm(Clock::now() + from_now).assign([this](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::terminal) ++cancelled;
    });
  }
  // Runs the timer's wake-up for a due time that has passed.
  void fire() { ASSERT_EQ(io.run_one_for(test_support::kPatience), 1u) << "the timer did not fire"; }
};

TEST(OperationDeadline, AnOperationPastItsDueTimeIsCancelledAndMarked) {
  DeadlineFixture f;
  f.arm(-1s);
  f.fire();
  EXPECT_EQ(f.cancelled, 1);
  f.deadline.disarm();
  EXPECT_TRUE(f.deadline.expired()) << "the mark outlasts the disarm, for the caller to read";
}

// The timer fires just as the write completes: the completed write is not cut off, and the mark must not stay on
// for the next writes, whose errors would all read as "the other side stopped reading".
TEST(OperationDeadline, AMarkFromAnEarlierOperationIsClearedWhenTheNextIsArmed) {
  DeadlineFixture f;
  f.arm(-1s);
  f.fire();
  f.deadline.disarm();
  f.arm(1h);
  EXPECT_FALSE(f.deadline.expired());
  EXPECT_EQ(f.io.poll(), 0u) << "the next operation is not cut off early";
  EXPECT_EQ(f.cancelled, 1);
  f.deadline.disarm();
  EXPECT_FALSE(f.deadline.expired());
}

TEST(ParsePem, ReadsTheFirstCertificateOfTheText) {
  const auto a = relay_test::make_identity({.common_name = "a"});
  const auto b = relay_test::make_identity({.common_name = "b"});
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"alone", a.cert_pem},
      {"after a key and prose", a.key_pem + "some words\n" + a.cert_pem},
      {"before another certificate", a.cert_pem + b.cert_pem},
      {"with CRLF line ends", [&] {
         std::string crlf;
         for (char c : a.cert_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
  };
  for (const auto& c : cases) {
    auto der = tls_relay::parse_pem(c.text);
    ASSERT_TRUE(der.ok()) << c.name << ": " << der.error().text;
    EXPECT_EQ(der.value(), a.der) << c.name;
  }
}

TEST(ParsePem, TextWithoutACertificateIsInvalidData) {
  const auto a = relay_test::make_identity({});
  std::string corrupt = a.cert_pem;
  corrupt[40] = '*';
  const std::string cases[] = {"", "hello", a.key_pem, corrupt, "-----BEGIN CERTIFICATE-----\nAAAA\n"};
  for (const auto& text : cases) {
    auto der = tls_relay::parse_pem(text);
    ASSERT_FALSE(der.ok()) << text;
    EXPECT_EQ(der.error().kind, IoKind::InvalidData) << text;
    EXPECT_FALSE(der.error().text.empty()) << text;
  }
  EXPECT_EQ(tls_relay::parse_pem("").error().text, "no start line");
}

TEST(Embedded, IsTheConfiguredCertificate) {
  EXPECT_EQ(tls_relay::embedded(), relay_test::dev_identity().der);
}

TEST(ServerName, DnsNamesAndAddressesOnly) {
  struct Case {
    const char* host;
    bool ok;
    bool ip;
  };
  const Case cases[] = {
      {"localhost", true, false},      {"media.example.com", true, false}, {"media.example.com.", true, false},
      {"127.0.0.1", true, true},       {"::1", true, true},                {"", false, false},
      {"bad host", false, false},      {"a..b", false, false},             {"-a.example", false, false},
      {"http://a.example", false, false},
  };
  for (const auto& c : cases) {
    auto name = tls_relay::server_name(c.host);
    ASSERT_EQ(name.ok(), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(name.value().is_ip, c.ip) << c.host;
    } else {
      EXPECT_EQ(name.error().kind, IoKind::Other) << c.host;
    }
  }
}

TEST(IsMismatch, OnlyCertificateVerificationFailures) {
  namespace net = boost::asio;
  const auto verify_failed = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
  const auto other_tls = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
  using boost::system::error_code;
  EXPECT_TRUE(tls_relay::is_mismatch(
      tls_relay::IoError::from(error_code(static_cast<int>(verify_failed), net::error::get_ssl_category()))));
  EXPECT_FALSE(tls_relay::is_mismatch(
      tls_relay::IoError::from(error_code(static_cast<int>(other_tls), net::error::get_ssl_category()))));
  EXPECT_FALSE(tls_relay::is_mismatch(tls_relay::IoError::from(net::error::connection_refused)));
  EXPECT_FALSE(tls_relay::is_mismatch(tls_relay::timed_out("the server did not answer")));
  EXPECT_FALSE(tls_relay::is_mismatch(tls_relay::IoError{IoKind::Other, "no wrapped error", {}}));
}

TEST(TimedOut, HasKindAndText) {
  const auto e = tls_relay::timed_out("the server did not answer");
  EXPECT_EQ(e.kind, IoKind::TimedOut);
  EXPECT_EQ(e.text, "the server did not answer");
}

TEST(Pinned, AcceptsOnlyTheSameBytesAndShowsBothFields) {
  const tls_relay::Pinned pinned{{1, 2, 0xab}, nullptr};
  const unsigned char same[] = {1, 2, 0xab}, other[] = {1, 2, 0xac}, longer[] = {1, 2, 0xab, 0};
  EXPECT_TRUE(pinned.accepts(same, 3));
  EXPECT_FALSE(pinned.accepts(other, 3));
  EXPECT_FALSE(pinned.accepts(longer, 4));
  EXPECT_FALSE(pinned.accepts(same, 2));
  EXPECT_EQ(pinned.debug(), "Pinned { cert: 0102ab, provider: OpenSSL default }");
}

}  // namespace
