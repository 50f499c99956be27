// IndexError: the spatial index's error enumeration. Its one kind, ZeroDivisions,
// names the sector setting that was zero ("theta_divisions" or "phi_divisions").
#pragma once

#include <string>

namespace korvalen {

struct IndexError {
    enum class Kind { ZeroDivisions };

    Kind kind = Kind::ZeroDivisions;
    std::string field;

    static IndexError zero_divisions(std::string field) { return {Kind::ZeroDivisions, std::move(field)}; }

    // Display text: "{field} must be at least 1".
    std::string message() const { return field + " must be at least 1"; }
    bool operator==(const IndexError&) const = default;
};

}  // namespace korvalen
