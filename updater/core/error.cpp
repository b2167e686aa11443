/*
 * Turns failures into messages and chains them to their causes, so a wrapper shows the full text
 * while its origin stays searchable.
 */
#include "core/error.h"

namespace lumaret {

Error Error::system(std::string message, SysKind kind, long code) {
  Error e(std::move(message));
  e.kind_ = kind;
  e.code_ = code;
  return e;
}

Error Error::wrap(std::string_view format, Error cause) {
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      text += cause.message();
      ++i;
    } else {
      text += format[i];
    }
  }
  Error e(std::move(text));
  // Moved only after the loop has read the cause's message; the new error's own kind stays kNone.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(SysKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      // Without an argument left, the verb stays as written. There is no percent escape: "%%s"
      // with "x" gives "%x".
      if ((verb == 's' || verb == 'd' || verb == 'v') && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace lumaret
