// fprintd on a bus of the test's own, reached through DBUS_SYSTEM_BUS_ADDRESS:
// a default reader (or none), enrolled fingers per user, one claim at a time,
// a call log, and scripted verification outcomes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_doubles {

class FprintdDouble {
 public:
  // The VerifyStatus results one VerifyStart emits (result, done); none keeps
  // the verification open until VerifyStop.
  using Scan = std::vector<std::pair<std::string, bool>>;

  FprintdDouble();
  ~FprintdDouble();
  FprintdDouble(const FprintdDouble&) = delete;
  FprintdDouble& operator=(const FprintdDouble&) = delete;

  // Whether the bus and the service came up.
  bool running() const;
  const std::string& address() const;

  void set_reader(std::optional<std::string> name);
  void set_fingers(const std::string& user, std::vector<std::string> fingers);
  // The next calls of method fail with the D-Bus error name.
  void fail(const std::string& method, const std::string& error_name);
  void script(std::vector<Scan> scans);
  // Emits the results of a verification held open now, as if the finger
  // came only after the test had done something else.
  void finish(const Scan& scan);
  std::vector<std::string> calls() const;
  bool claimed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_doubles
