#include "index/sector.h"

#include <cmath>
#include <optional>

#include "geometry/constants.h"
#include "geometry/vec3.h"
#include "support/contract.h"

namespace korvalen {

namespace {

std::optional<IndexError> check_divisions(std::size_t theta_divisions, std::size_t phi_divisions) {
    if (theta_divisions == 0) return IndexError::zero_divisions("theta_divisions");
    if (phi_divisions == 0) return IndexError::zero_divisions("phi_divisions");
    return std::nullopt;
}

std::size_t bin(double scaled, std::size_t divisions) noexcept {
    const double f = std::floor(scaled);
    if (!(f > 0.0)) return 0;  // negative, zero or NaN
    const double last = static_cast<double>(divisions - 1);
    return f >= last ? divisions - 1 : static_cast<std::size_t>(f);
}

}  // namespace

Result<SectorIndex, IndexError> SectorIndex::try_new(std::size_t theta_divisions, std::size_t phi_divisions) {
    if (auto err = check_divisions(theta_divisions, phi_divisions)) return unexpected(std::move(*err));
    return SectorIndex(theta_divisions, phi_divisions, 0);
}

SectorIndex::SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions) {
    if (auto err = check_divisions(theta_divisions, phi_divisions)) {
        contract_failure("SectorIndex::new called with zero divisions; use try_new to handle: " + err->message());
    }
    *this = SectorIndex(theta_divisions, phi_divisions, 0);
}

SectorIndex::SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions, int)
    : theta_divisions_(theta_divisions), phi_divisions_(phi_divisions) {
    sectors_.resize(theta_divisions * phi_divisions);
    centres_.resize(sectors_.size());
    const double d_theta = kTwoPi / static_cast<double>(theta_divisions);
    const double d_phi = kPi / static_cast<double>(phi_divisions);
    for (std::size_t t = 0; t < theta_divisions; ++t) {
        const double theta_c = (static_cast<double>(t) + 0.5) * d_theta;
        for (std::size_t p = 0; p < phi_divisions; ++p) {
            const double phi_c = (static_cast<double>(p) + 0.5) * d_phi;
            Centre& c = centres_[p + phi_divisions * t];
            c.cos_phi = std::cos(phi_c);
            c.sin_phi = std::sin(phi_c);
            c.cos_theta = std::cos(theta_c);
            c.sin_theta = std::sin(theta_c);
            c.direction = {c.sin_phi * c.cos_theta, c.sin_phi * c.sin_theta, c.cos_phi};
        }
    }
}

std::size_t SectorIndex::theta_bin(double theta) const noexcept {
    return bin(static_cast<double>(theta_divisions_) * theta / kTwoPi, theta_divisions_);
}

std::size_t SectorIndex::phi_bin(double phi) const noexcept {
    return bin(static_cast<double>(phi_divisions_) * phi / kPi, phi_divisions_);
}

std::size_t SectorIndex::sector_for(double theta, double phi) const noexcept {
    return phi_bin(phi) + phi_divisions_ * theta_bin(theta);
}

std::uint32_t SectorIndex::append(std::size_t sector, std::uint32_t slot, CartesianPoint direction) {
    Sector& s = sectors_[sector];
    const auto position = static_cast<std::uint32_t>(s.slots.size());
    s.slots.push_back(slot);
    s.x.push_back(direction.x);
    s.y.push_back(direction.y);
    s.z.push_back(direction.z);
    widen_bound(sector, direction);
    return position;
}

void SectorIndex::set_direction(std::size_t sector, std::uint32_t position, CartesianPoint direction) noexcept {
    Sector& s = sectors_[sector];
    s.x[position] = direction.x;
    s.y[position] = direction.y;
    s.z[position] = direction.z;
    // The bound only ever widens: it stays valid for every direction still held.
    widen_bound(sector, direction);
}

void SectorIndex::widen_bound(std::size_t sector, CartesianPoint direction) noexcept {
    Sector& s = sectors_[sector];
    const double c = vec3::dot(centres_[sector].direction, direction);
    if (std::isnan(c)) {
        s.min_centre_cos = -1.0;
        s.radius = kPi;
    } else if (c < s.min_centre_cos) {
        s.min_centre_cos = c;
        s.radius = std::acos(c < -1.0 ? -1.0 : c);
    }
}

}  // namespace korvalen
