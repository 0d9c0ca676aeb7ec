#pragma once
#include <string>

namespace ostrel::engine {

// The error of every command. `text()` is what the status line, the log and
// control replies show.
class CommandError {
 public:
  enum class Kind { UnknownCommand, NotAvailable, BadParams, Failed, Unsupported, Internal };

  static CommandError unknown_command(std::string id) { return {Kind::UnknownCommand, std::move(id), {}}; }
  static CommandError not_available(std::string id, std::string reason) {
    return {Kind::NotAvailable, std::move(id), std::move(reason)};
  }
  static CommandError bad_params(std::string id, std::string message) {
    return {Kind::BadParams, std::move(id), std::move(message)};
  }
  static CommandError failed(std::string message) { return {Kind::Failed, {}, std::move(message)}; }
  static CommandError unsupported(std::string message) { return {Kind::Unsupported, {}, std::move(message)}; }
  static CommandError internal(std::string id, std::string message) {
    return {Kind::Internal, std::move(id), std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The command id for the kinds that carry one, else "".
  const std::string& id() const { return id_; }
  // The reason or message part (for UnknownCommand: "").
  const std::string& message() const { return message_; }
  std::string text() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Kind k, std::string id, std::string message)
      : kind_(k), id_(std::move(id)), message_(std::move(message)) {}
  Kind kind_;
  std::string id_;
  std::string message_;
};

}  // namespace ostrel::engine
