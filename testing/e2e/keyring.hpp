// A Secret Service of the test's own: gnome-keyring-daemon, its login keyring
// made and unlocked with a test password, on a private session bus, with its
// files in a home the test chooses. Nothing reaches the user's own keyring.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "process.hpp"

namespace e2e {

class Keyring {
 public:
  // Starts the bus and the daemon, their files under `home` (which must
  // outlive this); running() says whether the service came up.
  explicit Keyring(const std::filesystem::path& home);
  // The daemon alone, on a bus that is already there (the test's own
  // session bus), so that a program on that bus finds the keyring and the
  // accessibility bus alike.
  Keyring(const std::filesystem::path& home, std::string bus_address);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool running() const { return running_; }
  // Stops the daemon and starts another whose files are under `home`, with a
  // login keyring of its own, on the same bus: what data copied to another
  // home or machine finds there. Clients that kept the bus keep working.
  bool move_to(const std::filesystem::path& home);
  // The session bus the service is on, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The environment of a program that should use this keyring: `base` with
  // the bus address and the keyring's home folders.
  Environment environment(Environment base = Environment()) const;

 private:
  std::filesystem::path home_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  bool running_ = false;

  bool start_daemon();
};

}  // namespace e2e
