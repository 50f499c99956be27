// Internal contracts. A violated contract is a programming error, never a reaction
// to user input that the caller could fix by passing other values through the
// normal error path: it throws ContractViolation with a fixed message. The Python
// layer turns it into its internal-failure exception (derived from BaseException);
// nothing else in the core throws.
#pragma once

#include <stdexcept>
#include <string>

namespace korvalen {

class ContractViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void contract_failure(const std::string& message);

}  // namespace korvalen

// Checks `cond`; on failure throws ContractViolation(message). `message` is only
// evaluated on failure, so it may format values.
#define KORVALEN_ASSERT(cond, message)                                   \
    do {                                                                 \
        if (!(cond)) [[unlikely]] ::korvalen::contract_failure(message); \
    } while (false)
