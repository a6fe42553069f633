// Generated import files for the benchmarks (never committed): a KeePass 2
// XML export laid out the way KeePassXC writes it.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>

namespace bench_fixtures {

// A distinct KeePass UUID (base64 of 16 bytes) for every number.
inline std::string uuid_text(std::uint64_t n) {
  // The first 8 bytes are a fixed prefix shared by every UUID. The last 8 bytes hold `n` least
  // significant byte first; for example, n = 1 sets `raw[8]` to 1 and leaves the rest zero.
  unsigned char raw[16] = {0x3a, 0xf7, 0xec, 0x05, 0x35, 0x0e, 0x4b, 0x69};
  for (int i = 0; i < 8; ++i) raw[8 + i] = static_cast<unsigned char>(n >> (8 * i));
  // The macro's length counts the terminating NUL, so 16 bytes fit as 24 base64 characters plus
  // the terminator.
  char out[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Every entry gets the same fixed timestamp text for both times and for LocationChanged, so the
// output depends only on the entry count.
inline void add_times(std::string& s, const char* indent) {
  const char* fields[] = {"LastModificationTime", "CreationTime"};
  s += indent;
  s += "<Times>\n";
  for (const char* f : fields) {
    s += indent;
    s += "\t<";
    s += f;
    s += ">VVO14g4AAAA=</";
    s += f;
    s += ">\n";
  }
  s += indent;
  s += "\t<Expires>False</Expires>\n";
  s += indent;
  s += "\t<UsageCount>0</UsageCount>\n";
  s += indent;
  s += "\t<LocationChanged>VVO14g4AAAA=</LocationChanged>\n";
  s += indent;
  s += "</Times>\n";
}

// Key and value go into the XML as given, so callers pass them already escaped, as the Notes and
// Password values do with `&amp;` and `&lt;`. Setting `protect` adds the ProtectInMemory
// attribute.
inline void add_string(std::string& s, const std::string& key, const std::string& value,
                       bool protect = false) {
  s += "\t\t\t\t<String>\n\t\t\t\t\t<Key>" + key + "</Key>\n\t\t\t\t\t<Value";
  if (protect) s += " ProtectInMemory=\"True\"";
  s += ">" + value + "</Value>\n\t\t\t\t</String>\n";
}

// Roughly 940 bytes an entry, 100 entries a group.
inline std::string keepass_xml(int entries) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n"
      "\t<Meta>\n\t\t<Generator>KeePassXC</Generator>\n\t</Meta>\n\t<Root>\n\t\t<Group>\n"
      "\t\t\t<UUID>2GcDJoKlS8a8X1p4exdufw==</UUID>\n\t\t\t<Name>Root</Name>\n";
  // A group opens every 100 entries, and each new group closes the one before it. For example, 250
  // entries give groups at 0, 100 and 200. Group UUIDs use 1000000 + i, which keeps them apart
  // from the entry UUIDs 0 to entries − 1 while entries stays below a million.
  for (int i = 0; i < entries; ++i) {
    if (i % 100 == 0) {
      if (i > 0) s += "\t\t\t</Group>\n";
      s += "\t\t\t<Group>\n\t\t\t\t<UUID>" + uuid_text(1000000 + i) +
           "</UUID>\n\t\t\t\t<Name>Group " + std::to_string(i / 100) + "</Name>\n";
    }
    const std::string n = std::to_string(i);
    s += "\t\t\t<Entry>\n\t\t\t\t<UUID>" + uuid_text(i) +
         "</UUID>\n\t\t\t\t<IconID>0</IconID>\n\t\t\t\t<OverrideURL/>\n\t\t\t\t<Tags/>\n";
    add_times(s, "\t\t\t\t");
    add_string(s, "Notes", "Notes of " + n + " &amp; more\nline 2");
    add_string(s, "Password", "p@ss&lt;" + n + "&gt;word", true);
    add_string(s, "Title", "Entry " + n + " 中文");
    add_string(s, "URL", "https://site" + n + ".example.com/login");
    add_string(s, "UserName", "user" + n + "@example.com");
    s += "\t\t\t\t<AutoType>\n\t\t\t\t\t<Enabled>True</Enabled>\n"
         "\t\t\t\t\t<DefaultSequence/>\n\t\t\t\t</AutoType>\n\t\t\t\t<History/>\n"
         "\t\t\t</Entry>\n";
  }
  // Closes the last numbered group, then the Root group.
  s += "\t\t\t</Group>\n\t\t</Group>\n\t\t<DeletedObjects/>\n\t</Root>\n</KeePassFile>\n";
  return s;
}

}  // namespace bench_fixtures
