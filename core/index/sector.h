// Direction sectors: a grid of theta_divisions azimuth bins × phi_divisions polar
// bins. Sector number = phi_bin + phi_divisions × theta_bin.
//
// Each sector keeps its entries contiguously: the storage slot of the item and the
// item's unit direction as three parallel arrays (x, y, z), so a search scores a
// sector with one plain loop. It also keeps a bound on the angle between the
// sector's centre direction and every direction it has held, which lets a search
// skip sectors that cannot hold a nearer item. Centre trigonometry is computed once
// at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/point.h"
#include "index/index_error.h"
#include "support/result.h"

namespace korvalen {

class SectorIndex {
public:
    // Entries of one sector, in insertion order; all arrays have one value per entry.
    struct Sector {
        std::vector<std::uint32_t> slots;
        std::vector<double> x, y, z;
        // Cosine of the largest angle between the centre and any direction held
        // (NaN-safe: a NaN direction makes the bound cover the whole sphere).
        double min_centre_cos = 1.0;
        // The same bound as an angle in radians, in [0, π].
        double radius = 0.0;
    };

    // Trigonometry of a sector's centre, θc = (theta_bin + ½)·Δθ, φc = (phi_bin + ½)·Δφ.
    struct Centre {
        double cos_phi, sin_phi, cos_theta, sin_theta;
        CartesianPoint direction;  // (sin φc cos θc, sin φc sin θc, cos φc)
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

    // Appends an entry; returns its position within the sector.
    std::uint32_t append(std::size_t sector, std::uint32_t slot, CartesianPoint direction);
    // Replaces the direction of an existing entry (a re-inserted id moves every copy).
    void set_direction(std::size_t sector, std::uint32_t position, CartesianPoint direction) noexcept;

    const Sector& sector(std::size_t s) const noexcept { return sectors_[s]; }
    const Centre& centre(std::size_t s) const noexcept { return centres_[s]; }

private:
    SectorIndex(std::size_t theta_divisions, std::size_t phi_divisions, int);
    void widen_bound(std::size_t sector, CartesianPoint direction) noexcept;

    std::size_t theta_divisions_ = 0;
    std::size_t phi_divisions_ = 0;
    std::vector<Sector> sectors_;
    std::vector<Centre> centres_;
};

}  // namespace korvalen
