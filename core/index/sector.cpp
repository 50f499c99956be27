/*
 * Builds and fills the SectorIndex grid. The private constructor lays out the theta × phi sectors,
 * picks a finer split from the cell budget, and precomputes centre directions for every sector and
 * cell. The public constructor and try_new add only the division check. append bins an entry's
 * angles to a cell inside its sector, extends that cell's parallel arrays, and widens the cell and
 * sector bounds. set_direction rewrites a stored direction and widens the same bounds, and
 * sector_slots rebuilds insertion order from the per-cell order numbers.
 */
#include "index/sector.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "geometry/constants.h"
#include "geometry/vec3.h"
#include "support/contract.h"

namespace korvalen {

namespace {

// Total number of cells the grid aims at: enough to keep cells small for large
// corpora on the default 12 × 6 grid (7 × 7 cells per sector), and no subdivision
// at all for grids that are already fine.
constexpr std::size_t kCellBudget = 4096;
// Caps fine_, so a coarse grid gets at most 16 × 16 cells per sector.
constexpr std::size_t kMaxFine = 16;

// theta is checked first, so when both counts are zero the error names theta_divisions.
std::optional<IndexError> check_divisions(std::size_t theta_divisions, std::size_t phi_divisions) {
    if (theta_divisions == 0) return IndexError::zero_divisions("theta_divisions");
    if (phi_divisions == 0) return IndexError::zero_divisions("phi_divisions");
    return std::nullopt;
}

// Maps a scaled position into 0..divisions−1. With 6 divisions, 7.3 floors to 7 and is capped at
// 5, while −0.2 gives 0. Writing the test as !(f > 0) also catches NaN before the cast. divisions
// must be at least 1.
std::size_t bin(double scaled, std::size_t divisions) noexcept {
    const double f = std::floor(scaled);
    if (!(f > 0.0)) return 0;  // negative, zero or NaN
    const double last = static_cast<double>(divisions - 1);
    return f >= last ? divisions - 1 : static_cast<std::size_t>(f);
}

// Gives the unit vector for azimuth theta and polar angle phi measured from +z. It uses the same
// convention as the sector centres.
CartesianPoint direction_of(double theta, double phi) noexcept {
    const double s = std::sin(phi);
    return {s * std::cos(theta), s * std::sin(theta), std::cos(phi)};
}

}  // namespace

// Shrinks cos_radius to the cosine of the angle to direction whenever that angle is wider than the
// current radius. sin_radius is kept alongside, so min_proxy can use both without a sqrt. A NaN
// cosine cannot be ordered, so the bound widens to the whole sphere.
void DirectionBound::widen(CartesianPoint direction) noexcept {
    const double c = vec3::dot(centre, direction);
    if (std::isnan(c)) {
        cos_radius = -1.0;
        sin_radius = 0.0;
    } else if (c < cos_radius) {
        // The clamp at −1 absorbs rounding for directions that are not quite unit length, which
        // keeps the sqrt argument non-negative.
        cos_radius = std::max(c, -1.0);
        sin_radius = std::sqrt(std::max(0.0, 1.0 - cos_radius * cos_radius));
    }
}

Result<SectorIndex, IndexError> SectorIndex::try_new(std::size_t theta_divisions, std::size_t phi_divisions) {
    // Validation runs before the private constructor, so a failed call allocates nothing.
    if (auto err = check_divisions(theta_divisions, phi_divisions)) return unexpected(std::move(*err));
    return SectorIndex(theta_divisions, phi_divisions, 0);
}

// The int overload does the construction; this constructor and try_new differ only in how a zero
// count is reported.
SectorIndex::SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions) {
    if (auto err = check_divisions(theta_divisions, phi_divisions)) {
        contract_failure("SectorIndex::new called with zero divisions; use try_new to handle: " + err->message());
    }
    *this = SectorIndex(theta_divisions, phi_divisions, 0);
}

SectorIndex::SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions, int)
    : theta_divisions_(theta_divisions), phi_divisions_(phi_divisions) {
    // On the default 12 × 6 grid, count is 72. 4096/72 ≈ 56.9, whose sqrt ≈ 7.5 truncates to 7,
    // giving 49 cells per sector. A 100 × 100 grid gives sqrt(0.41), which truncates to 0 and is
    // clamped up to 1.
    const std::size_t count = theta_divisions * phi_divisions;
    fine_ = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::sqrt(static_cast<double>(kCellBudget) / static_cast<double>(count))), 1,
        kMaxFine);
    cells_per_sector_ = fine_ * fine_;
    sectors_.resize(count);
    cells_.resize(count * cells_per_sector_);
    const double d_theta = kTwoPi / static_cast<double>(theta_divisions);
    const double d_phi = kPi / static_cast<double>(phi_divisions);
    const double fine = static_cast<double>(fine_);
    for (std::size_t t = 0; t < theta_divisions; ++t) {
        for (std::size_t p = 0; p < phi_divisions; ++p) {
            // Uses the same numbering as sector_for, so sector s's cells are the contiguous block
            // starting at s·cells_per_sector_.
            const std::size_t s = p + phi_divisions * t;
            const double theta_c = (static_cast<double>(t) + 0.5) * d_theta;
            const double phi_c = (static_cast<double>(p) + 0.5) * d_phi;
            Sector& sec = sectors_[s];
            sec.cos_phi = std::cos(phi_c);
            sec.sin_phi = std::sin(phi_c);
            sec.cos_theta = std::cos(theta_c);
            sec.sin_theta = std::sin(theta_c);
            sec.bound.centre = {sec.sin_phi * sec.cos_theta, sec.sin_phi * sec.sin_theta, sec.cos_phi};
            for (std::size_t ct = 0; ct < fine_; ++ct) {
                for (std::size_t cp = 0; cp < fine_; ++cp) {
                    const double th = (static_cast<double>(t) + (static_cast<double>(ct) + 0.5) / fine) * d_theta;
                    const double ph = (static_cast<double>(p) + (static_cast<double>(cp) + 0.5) / fine) * d_phi;
                    // The cell index inside the sector is cp + fine_·ct, which append reproduces
                    // when it bins the local angles.
                    cells_[s * cells_per_sector_ + cp + fine_ * ct].bound.centre = direction_of(th, ph);
                }
            }
        }
    }
}

std::size_t SectorIndex::theta_bin(double theta) const noexcept {
    // With 12 divisions, θ = π/2 gives 12·(π/2)/2π = 3, so bin 3. θ = 2π gives 12, which is capped
    // at 11.
    return bin(static_cast<double>(theta_divisions_) * theta / kTwoPi, theta_divisions_);
}

std::size_t SectorIndex::phi_bin(double phi) const noexcept {
    return bin(static_cast<double>(phi_divisions_) * phi / kPi, phi_divisions_);
}

std::size_t SectorIndex::sector_for(double theta, double phi) const noexcept {
    return phi_bin(phi) + phi_divisions_ * theta_bin(theta);
}

SectorIndex::EntryRef SectorIndex::append(std::size_t sector, std::uint32_t slot, double theta, double phi,
                                          CartesianPoint direction) {
    // The cell only steers the search; any cell of the sector would be correct, so
    // out-of-range angles are simply clamped into the sector.
    const double fine = static_cast<double>(fine_);
    // Recovers the sector's grid coordinates, reversing s = p + phi_divisions·t.
    const std::size_t t = sector / phi_divisions_, p = sector % phi_divisions_;
    // Gives the position inside the sector in sector widths. For example, with 12 divisions, t = 3
    // and θ = 1.7: 12·1.7/2π ≈ 3.247, so local 0.247, and with fine_ = 7 that gives ct =
    // floor(1.73) = 1.
    const double local_t = static_cast<double>(theta_divisions_) * theta / kTwoPi - static_cast<double>(t);
    const double local_p = static_cast<double>(phi_divisions_) * phi / kPi - static_cast<double>(p);
    const std::size_t ct = bin(local_t * fine, fine_), cp = bin(local_p * fine, fine_);
    const auto cell_number = static_cast<std::uint32_t>(sector * cells_per_sector_ + cp + fine_ * ct);

    Sector& sec = sectors_[sector];
    Cell& cell = cells_[cell_number];
    // The entry's index in the cell's parallel arrays. The EntryRef stays valid because cells only
    // grow.
    const auto position = static_cast<std::uint32_t>(cell.slots.size());
    cell.slots.push_back(slot);
    // Stores the sector size before the increment, which is the entry's rank among all the
    // sector's entries. sector_slots and the nearest search use it as the candidate position.
    cell.order.push_back(static_cast<std::uint32_t>(sec.size));
    cell.x.push_back(direction.x);
    cell.y.push_back(direction.y);
    cell.z.push_back(direction.z);
    // Both bounds widen so that pruning by the nearest search still covers the new entry.
    cell.bound.widen(direction);
    sec.bound.widen(direction);
    ++sec.size;
    return {cell_number, position};
}

void SectorIndex::set_direction(std::size_t sector, EntryRef entry, CartesianPoint direction) noexcept {
    // entry.cell is a global cell number, so the cell is found directly. sector is used only for
    // its bound and must be the sector the entry was appended to.
    Cell& cell = cells_[entry.cell];
    cell.x[entry.position] = direction.x;
    cell.y[entry.position] = direction.y;
    cell.z[entry.position] = direction.z;
    // Bounds only ever widen: they stay valid for every direction still held.
    cell.bound.widen(direction);
    sectors_[sector].bound.widen(direction);
}

std::vector<std::uint32_t> SectorIndex::sector_slots(std::size_t s) const {
    // Each order value is a distinct rank below size, so every output position is written exactly
    // once.
    std::vector<std::uint32_t> out(sectors_[s].size);
    for (const Cell& cell : cells(s)) {
        for (std::size_t i = 0; i < cell.slots.size(); ++i) out[cell.order[i]] = cell.slots[i];
    }
    return out;
}

}  // namespace korvalen
