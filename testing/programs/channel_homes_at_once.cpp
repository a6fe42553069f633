// Looks up both link channel folders at once from two threads, as the
// desktop program's two channel services do when they start, and ends with
// 0 when both lie in the home given as its one argument (1 otherwise).
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "vault_client/link_endpoint.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace ut = native_transport::unix_transport;
  const std::filesystem::path home = argv[1];
  bool browser_ok = false;
  bool autofill_ok = false;
  std::thread browser([&] {
    auto found = ut::installed_directory();
    browser_ok = found && *found == ut::installed_directory(home);
  });
  std::thread autofill([&] {
    auto found = ut::autofill_directory();
    autofill_ok = found && found->parent_path().parent_path().parent_path() == home / ".local";
  });
  browser.join();
  autofill.join();
  if (!browser_ok || !autofill_ok) std::fputs("a channel folder was not found\n", stderr);
  return browser_ok && autofill_ok ? 0 : 1;
}
