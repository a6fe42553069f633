/*
 * Registers the native messaging host beside this program with each browser in a fixed table, by
 * writing a manifest JSON file into that browser's NativeMessagingHosts folder under ~/.config.
 * register_native_hosts finds the host program and home directory; register_native_hosts_for
 * checks the host file, then for each row walks from an opened home descriptor with openat without
 * following links, checking ownership and write bits at each folder. write_host_manifest writes
 * through an exclusive temporary file, verifies the target has not changed and renames it in
 * place. Each browser gets one outcome, and registration_report turns the notable ones into text.
 */
#include "desktop/browser_host.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "vault_client/platform_file.hpp"

namespace browser_host {

namespace {

constexpr std::string_view extension_origin =
    "chrome-extension://ahjmeekaplkbfnmkmclnkjgieclddkof/";
constexpr std::string_view hosts_folder = "NativeMessagingHosts";

Refused refused(std::string_view reason) {
  return Refused{std::string(reason)};
}

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // Holds -1 when the open failed, so nothing is closed then.
    if (fd >= 0) ::close(fd);
  }
};

// A folder that may hold what we write: ours, a directory, not writable by
// group or others.
bool safe_folder(int fd, uid_t uid) {
  struct stat st {};
  // The mask 022 rejects group and other write bits; a folder owned by another user is refused
  // even if not writable.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 022) == 0;
}

int open_folder(int parent, const char* name) {
  // O_NOFOLLOW with O_DIRECTORY makes a symlinked or non-directory component fail instead of being
  // followed.
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A JSON string literal; none for text that is not UTF-8.
std::optional<std::string> json_text(std::string_view text) {
  try {
    // The json library throws on invalid UTF-8 while dumping, which turns into the empty result.
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Each write is capped at INT_MAX bytes; an interrupted write is retried, and a zero-byte
    // write ends the loop as a failure so it cannot spin.
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::variant<std::string, Refused> read_host_manifest(int folder, const char* name,
                                                      const struct stat& seen) {
  // O_NONBLOCK keeps the open from blocking if the name now refers to a FIFO; the identity check
  // below then refuses it.
  Fd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return refused("unreadable");
  struct stat now {};
  if (::fstat(file.fd, &now) != 0) return refused("unreadable");
  // Device, inode, owner, link count and size must match the earlier fstatat, so the file read is
  // the one that was checked.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || now.st_uid != seen.st_uid ||
      now.st_nlink != seen.st_nlink || now.st_size != seen.st_size) {
    return refused("changed_during_read");
  }
  std::string bytes;
  char buffer[8192];
  // Reading stops once more than manifest_limit bytes have arrived, so a file that grew after the
  // check is refused as too large without reading it all.
  while (bytes.size() <= manifest_limit) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused("unreadable");
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > manifest_limit) return refused("too_large");
  return bytes;
}

std::string temporary_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch is clamped to 0; for pid 4242 and 17 ns the name is "." +
  // manifest_name + ".4242.17.tmp", a dot-prefixed name unlikely to collide between processes.
  if (nanos < 0) nanos = 0;
  return "." + std::string(manifest_name) + "." + std::to_string(::getpid()) + "." +
         std::to_string(nanos) + ".tmp";
}

std::optional<std::filesystem::path> home_directory() {
  // HOME is used only when absolute; otherwise the password database entry for the real user id is
  // used.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// The host program beside the running one.
std::optional<std::filesystem::path> host_beside_program() {
  std::error_code error;
  // /proc/self/exe is resolved to the real executable path, so a symlinked launcher still finds
  // the host in the program's own folder.
  auto program = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program.parent_path() / host_program;
}

std::string_view outcome_name(const RegistrationOutcome& outcome) {
  static constexpr std::string_view names[] = {"Created", "Updated", "Unchanged", "NotInstalled",
                                               "Refused"};
  // Indexed by the variant's alternative index, so this list must follow the order of
  // RegistrationOutcome's alternatives.
  return names[outcome.index()];
}

}  // namespace

const std::vector<BrowserRow>& browser_table() {
  // Each row gives the browser id, the folders below .config and whether the whole path may be
  // created; other rows only get their last folder created when the browser's own folder already
  // exists.
  static const std::vector<BrowserRow> table = {
      {"chrome", {"google-chrome"}, true},
      {"edge", {"microsoft-edge"}, true},
      {"chrome-beta", {"google-chrome-beta"}, false},
      {"chrome-dev", {"google-chrome-unstable"}, false},
      {"chrome-canary", {"google-chrome-canary"}, false},
      {"chromium", {"chromium"}, false},
      {"edge-beta", {"microsoft-edge-beta"}, false},
      {"edge-dev", {"microsoft-edge-dev"}, false},
      {"brave", {"BraveSoftware", "Brave-Browser"}, false},
      {"arc", {}, false},  // no Linux build
      {"vivaldi", {"vivaldi"}, false},
      {"opera", {"opera"}, false},
  };
  return table;
}

std::string manifest_bytes(std::string_view host_path) {
  // The host path becomes a JSON string literal; an empty literal is used only for non-UTF-8
  // paths, which register_native_hosts_for already refuses.
  std::string path = json_text(host_path).value_or("\"\"");
  // The bytes are fixed apart from the path, so an identical file on disk compares equal byte for
  // byte and is left unchanged.
  return "{\n  \"allowed_origins\": [\n    \"" + std::string(extension_origin) +
         "\"\n  ],\n  \"description\": \"Quillet browser connection\",\n"
         "  \"name\": \"com.orvane.passwordmanager\",\n  \"path\": " +
         path + ",\n  \"type\": \"stdio\"\n}\n";
}

// A manifest counts as ours when its name field is the fixed host name and its path ends in
// host_program, whatever folder precedes it, so an install that moved can update its own
// registration.
bool manifest_matches(std::string_view existing) {
  auto value = nlohmann::json::parse(existing, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto name = value.find("name");
  auto path = value.find("path");
  if (name == value.end() || !name->is_string() || *name != "com.orvane.passwordmanager") {
    return false;
  }
  if (path == value.end() || !path->is_string()) return false;
  const auto& text = path->get_ref<const std::string&>();
  auto slash = text.rfind('/');
  // A path with no slash is compared whole.
  std::string_view last = slash == std::string::npos ? std::string_view(text)
                                                     : std::string_view(text).substr(slash + 1);
  return last == host_program;
}

RegistrationOutcome write_host_manifest(int folder, std::string_view manifest, uid_t uid) {
  const std::string name(manifest_name);
  struct stat seen {};
  bool existing = false;
  // The name is inspected without following links; any kind other than a single-link regular file
  // of this user, within the size limit, is refused.
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
    existing = true;
    if (S_ISLNK(seen.st_mode)) return refused("symlink");
    if (!S_ISREG(seen.st_mode)) return refused("not_a_file");
    if (seen.st_uid != uid) return refused("other_owner");
    if (seen.st_nlink != 1) return refused("hard_link");
    if (seen.st_size > static_cast<off_t>(manifest_limit)) return refused("too_large");
    auto read = read_host_manifest(folder, name.c_str(), seen);
    if (auto* refusal = std::get_if<Refused>(&read)) return *refusal;
    const auto& bytes = std::get<std::string>(read);
    // Identical content leaves the file and its timestamp untouched.
    if (bytes == manifest) return Unchanged{};
    // A manifest another program put there is never overwritten.
    if (!manifest_matches(bytes)) return refused("foreign_registration");
  } else if (errno != ENOENT) {
    return refused("unreadable");
  }

  const std::string temporary = temporary_name();
  {
    Fd file(::openat(folder, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) return refused("write_failed");
    if (::fchmod(file.fd, 0644) != 0 || !write_all(file.fd, manifest) ||
        !platform::full_sync(file.fd)) {
      ::unlinkat(folder, temporary.c_str(), 0);
      return refused("write_failed");
    }
  }

  bool placed = false;
  if (!existing) {
    // Only onto a name that still does not exist.
    placed = ::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
  } else {
    struct stat again {};
    // The existing file is checked again just before the rename, so a file swapped after reading
    // is not replaced.
    placed = ::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
             again.st_dev == seen.st_dev && again.st_ino == seen.st_ino && again.st_nlink == 1 &&
             again.st_uid == seen.st_uid && again.st_size == seen.st_size &&
             ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  }
  if (!placed) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return refused("changed_during_write");
  }
  (void)platform::full_sync(folder);  // the result is not needed
  if (existing) return Updated{};
  return Created{};
}

RegistrationOutcome register_native_host(int home_fd, const BrowserRow& row,
                                         std::string_view manifest, uid_t uid) {
  // A row with no folders has no place to register and is reported as not installed.
  if (row.folders.empty()) return NotInstalled{};
  std::vector<std::string_view> walk = {".config"};
  walk.insert(walk.end(), row.folders.begin(), row.folders.end());
  walk.push_back(hosts_folder);

  int current = home_fd;
  std::optional<Fd> held;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const std::string component(walk[i]);
    if (component.find('\0') != std::string::npos) return refused("unsafe_path");
    // The last component, NativeMessagingHosts, may always be created; earlier ones only when the
    // row allows it.
    const bool may_create = row.create || i + 1 == walk.size();
    int next = open_folder(current, component.c_str());
    if (next < 0) {
      if (errno != ENOENT) return refused("unsafe_directory");
      if (!may_create) return NotInstalled{};
      // Folders are created 0700; EEXIST covers a folder made by another process in between, and
      // the reopen then checks it like any other.
      if (::mkdirat(current, component.c_str(), 0700) != 0 && errno != EEXIST) {
        return refused("create_failed");
      }
      next = open_folder(current, component.c_str());
      if (next < 0) return refused("unsafe_directory");
    }
    // Replacing the held descriptor closes the previous folder; the home descriptor is owned by
    // the caller and never held here.
    held.emplace(next);  // the previous folder is closed now
    current = next;
    if (!safe_folder(current, uid)) return refused("unsafe_directory");
  }
  return write_host_manifest(current, manifest, uid);
}

Registration register_native_hosts_for(const std::filesystem::path& host_path,
                                       const std::filesystem::path& home, uid_t uid) {
  // An unusable host path, one that is not a regular file with an execute bit, or one on a
  // read-only volume, gives an empty registration with no rows at all.
  if (!host_path.is_absolute() || !json_text(host_path.native())) return {};
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return {};
  }
  struct statvfs volume {};
  if (::statvfs(host_path.c_str(), &volume) != 0 || (volume.f_flag & ST_RDONLY) != 0) return {};
  if (!home.is_absolute()) return {};

  const std::string manifest = manifest_bytes(host_path.native());
  Registration registration;
  auto all = [&](const RegistrationOutcome& outcome) {
    for (const auto& row : browser_table()) registration.emplace_back(row.id, outcome);
    return registration;
  };
  // Failures that concern the whole home folder give every browser row the same refusal.
  if (home.native().find('\0') != std::string::npos) return all(refused("unsafe_path"));
  Fd home_fd(open_folder(AT_FDCWD, home.c_str()));
  if (home_fd.fd < 0 || !safe_folder(home_fd.fd, uid)) return all(refused("unsafe_directory"));
  for (const auto& row : browser_table()) {
    registration.emplace_back(row.id, register_native_host(home_fd.fd, row, manifest, uid));
  }
  return registration;
}

Registration register_native_hosts() {
  auto host = host_beside_program();
  auto home = home_directory();
  if (!host || !home) return {};
  return register_native_hosts_for(*host, *home, ::getuid());
}

std::string registration_report(const Registration& registration) {
  std::string report;
  // Unchanged and not-installed rows add nothing; a refused row reads like: browser host
  // registration (id): Refused("symlink").
  for (const auto& [id, outcome] : registration) {
    if (std::holds_alternative<Unchanged>(outcome) ||
        std::holds_alternative<NotInstalled>(outcome)) {
      continue;
    }
    report += "browser host registration (" + id + "): " + std::string(outcome_name(outcome));
    if (const auto* refusal = std::get_if<Refused>(&outcome)) {
      report += "(\"" + refusal->reason + "\")";
    }
    report += '\n';
  }
  return report;
}

}  // namespace browser_host
