#pragma once
// The error of the CLAP host. Its display text is what reaches the log and
// the user.
#include <string>

namespace ostrel::clap_host {

struct ClapError {
  enum class Kind { Load, NotFound, Create, Processing, Unsupported };

  Kind kind = Kind::Processing;
  std::string subject;  // Load: the path; NotFound: the full id; Create: the factory id
  std::string message;  // Load, Create, Processing: the reason

  static ClapError load(std::string path, std::string message) { return {Kind::Load, std::move(path), std::move(message)}; }
  static ClapError not_found(std::string id) { return {Kind::NotFound, std::move(id), {}}; }
  static ClapError create(std::string id, std::string message) { return {Kind::Create, std::move(id), std::move(message)}; }
  static ClapError processing(std::string message) { return {Kind::Processing, {}, std::move(message)}; }
  static ClapError unsupported() { return {Kind::Unsupported, {}, {}}; }

  // "cannot load CLAP plugin {}: {}", "no CLAP plugin `{}`", ...
  std::string to_string() const;
  bool operator==(const ClapError&) const = default;
};

}  // namespace ostrel::clap_host
