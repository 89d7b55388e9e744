#pragma once

// The error answer of the transfer service: an HTTP status with {"error": code, "message": text}.
#include <stdexcept>
#include <string>

namespace ombrel::service {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, std::string message)
      : std::runtime_error(message), _status(status), _code(std::move(code)) {}
  int status() const { return _status; }
  const std::string& code() const { return _code; }

 private:
  int _status;
  std::string _code;
};

}  // namespace ombrel::service
