#include "projection/projection.h"

#include "support/contract.h"
#include "support/text.h"

namespace korvalen {

void check_dimension(std::size_t dim, std::size_t len) {
    if (dim == len) [[likely]] return;
    std::string msg = "expected dimension ";
    text::append_int(msg, dim);
    msg += ", got ";
    text::append_int(msg, len);
    contract_failure(msg);
}

}  // namespace korvalen
