// A fixture for tests of link request handling: the recording window, the
// link services, the supervisor's token and a fake clock, with the handler
// run on its own thread while the test plays the client.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/browser_link.hpp"
#include "doubles.hpp"
#include "fake_clock.hpp"
#include "link_request.hpp"

namespace desktop_test {

class LinkHandling : public ::testing::Test {
 protected:
  struct Served {
    desktop::LinkOutcome outcome;
    std::expected<nlohmann::json, std::string> reply;
  };

  // The handler on its own thread while the client reads what comes and
  // then hangs up, as a client does.
  Served serve(testing_support::PairedRequest& request) {
    auto outcome = handle_async(request);
    return finish(request, outcome);
  }
  Served serve(native_transport::Query query) {
    auto request = testing_support::paired_request(clock, std::move(query));
    return serve(request);
  }
  static Served finish(testing_support::PairedRequest& request,
                       std::future<desktop::LinkOutcome>& outcome) {
    auto reply = request.reply();
    request.client.reset();
    return {outcome.get(), std::move(reply)};
  }
  // Handles on another thread, for requests the test answers meanwhile.
  std::future<desktop::LinkOutcome> handle_async(testing_support::PairedRequest& request) {
    return std::async(std::launch::async,
                      [this, r = std::make_shared<native_transport::unix_transport::LocalRequest>(
                                 request.take())]() mutable {
                        return link->handle_link_request(shell, *native, token,
                                                         desktop::supervisor_slot, std::move(*r));
                      });
  }

  testing_support::FakeClock clock;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<desktop::BrowserLink> link =
      std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{});
  desktop::StopToken token;
  desktop::NativeHandle native;
};

}  // namespace desktop_test
