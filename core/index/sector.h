// Direction sectors: a grid of theta_divisions azimuth bins × phi_divisions polar
// bins. Sector number = phi_bin + phi_divisions × theta_bin.
//
// Storage is laid out for the nearest search. Each sector is split into a few
// cells (a finer grid inside the sector); a cell keeps its entries contiguously as
// parallel arrays (storage slot, position among the sector's entries, unit
// direction x, y, z), so scoring a cell is one plain loop. Sectors and cells keep a
// bound on the angle between their centre and every direction they have held,
// which lets a search skip whole sectors and cells that cannot hold a nearer item.
// Centre trigonometry is computed once at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/point.h"
#include "index/index_error.h"
#include "support/result.h"

namespace korvalen {

// A centre direction and a bound on the angle r between it and every direction
// held, as cos r and sin r (r in [0, π]; a NaN direction widens r to π).
struct DirectionBound {
    CartesianPoint centre;
    double cos_radius = 1.0;
    double sin_radius = 0.0;

    void widen(CartesianPoint direction) noexcept;
};

class SectorIndex {
public:
    struct Cell {
        std::vector<std::uint32_t> slots;
        std::vector<std::uint32_t> order;  // position among the sector's entries (insertion order)
        std::vector<double> x, y, z;
        DirectionBound bound;
    };

    struct Sector {
        std::size_t size = 0;  // entries, including earlier copies of re-inserted ids
        DirectionBound bound;
        // Centre trigonometry, θc = (theta_bin + ½)·Δθ, φc = (phi_bin + ½)·Δφ.
        double cos_phi = 0, sin_phi = 0, cos_theta = 0, sin_theta = 0;
    };

    // Where an entry lives: global cell number and position within the cell.
    struct EntryRef {
        std::uint32_t cell;
        std::uint32_t position;
    };

    // Fails with ZeroDivisions naming "theta_divisions" (checked first) or "phi_divisions".
    static Result<SectorIndex, IndexError> try_new(std::size_t theta_divisions, std::size_t phi_divisions);

    // As try_new, but a zero division count is a contract violation: it stops with
    // "SectorIndex::new called with zero divisions; use try_new to handle: " and
    // the error's display text.
    SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions);

    std::size_t theta_divisions() const noexcept { return theta_divisions_; }
    std::size_t phi_divisions() const noexcept { return phi_divisions_; }
    std::size_t sector_count() const noexcept { return sectors_.size(); }

    // Bins: floor(divisions · angle / range) as an unsigned value (negative or NaN
    // gives 0), capped at divisions − 1.
    std::size_t theta_bin(double theta) const noexcept;
    std::size_t phi_bin(double phi) const noexcept;
    // phi_bin + phi_divisions × theta_bin.
    std::size_t sector_for(double theta, double phi) const noexcept;

    // Appends an entry for storage slot `slot` at (theta, phi) with that direction
    // to sector `sector` (which must be sector_for(theta, phi)).
    EntryRef append(std::size_t sector, std::uint32_t slot, double theta, double phi, CartesianPoint direction);
    // Replaces the direction of an existing entry (a re-inserted id moves every copy).
    void set_direction(std::size_t sector, EntryRef entry, CartesianPoint direction) noexcept;

    const Sector& sector(std::size_t s) const noexcept { return sectors_[s]; }
    // Cells of sector s.
    std::span<const Cell> cells(std::size_t s) const noexcept {
        return {cells_.data() + s * cells_per_sector_, cells_per_sector_};
    }
    std::size_t cells_per_sector() const noexcept { return cells_per_sector_; }

    // Slots of sector s in insertion order.
    std::vector<std::uint32_t> sector_slots(std::size_t s) const;

private:
    SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions, int);

    std::size_t theta_divisions_ = 0;
    std::size_t phi_divisions_ = 0;
    std::size_t fine_ = 1;  // cells per sector side
    std::size_t cells_per_sector_ = 1;
    std::vector<Sector> sectors_;
    std::vector<Cell> cells_;
};

}  // namespace korvalen
