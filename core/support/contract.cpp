/*
 * Throws ContractViolation with the given message; KORVALEN_ASSERT sends every failed check here.
 */
#include "support/contract.h"

namespace korvalen {

void contract_failure(const std::string& message) { throw ContractViolation(message); }

}  // namespace korvalen
