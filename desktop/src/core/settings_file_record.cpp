/*
 * Gives the record library the field list of SettingsFileRecord so it can be read from and written
 * to JSON, refusing unknown keys.
 */
#include "settings_file_record.hpp"

#include "vault_core/record.hpp"

template <>
struct record::Schema<desktop::SettingsFileRecord> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&desktop::SettingsFileRecord::version>("version"),
      record::field<&desktop::SettingsFileRecord::fill_level>("fill_level"),
      record::field<&desktop::SettingsFileRecord::manual_start>("manual_start"),
      record::field<&desktop::SettingsFileRecord::per_origin>("per_origin"),
  };
};

namespace desktop {

std::optional<SettingsFileRecord> read_settings_file(std::string_view json) {
  auto file = record::read<SettingsFileRecord>(json);
  // Any read error, including an unknown key, becomes none; its message is dropped.
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::string write_settings_file(const SettingsFileRecord& file) {
  // The record's text is copied out into a plain string.
  return std::string(record::write(file).view());
}

}  // namespace desktop
