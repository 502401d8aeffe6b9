#pragma once
// Exception base of the system. Every module has its own family deriving from
// EVexoException; the message is the English text the module raises with.
#include <stdexcept>
#include <string>

namespace vexo {

class EVexoException : public std::runtime_error {
 public:
  explicit EVexoException(const std::string& msg) : std::runtime_error(msg) {}
};

// Declares a module's exception family: VEXO_DECLARE_EXCEPTION(EServerException, EVexoException)
#define VEXO_DECLARE_EXCEPTION(Name, Base)                         \
  class Name : public Base {                                       \
   public:                                                         \
    explicit Name(const std::string& msg) : Base(msg) {}           \
  }

VEXO_DECLARE_EXCEPTION(EConvertError, EVexoException);
VEXO_DECLARE_EXCEPTION(ECryptoException, EVexoException);
VEXO_DECLARE_EXCEPTION(ESettingsException, EVexoException);

}  // namespace vexo
