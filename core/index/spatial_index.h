// SpatialIndex: projected items bucketed by radius (ShellIndex) and by direction
// (SectorIndex), with a map from item id to the item's unit direction, answering
// k-nearest queries by the angle between directions.
//
// Items are any copyable type with `std::string id` and `SphericalPoint position`;
// the index stores its own copies in insertion order ("slots") and the shell and
// sector lists refer to slots. The non-template machinery (maps, sectors, search)
// lives in SpatialIndexCore.
//
// Insert needs exclusive access; nearest, get, find and items only read and may
// run concurrently from several threads (the search keeps its scratch buffers per
// thread, so concurrent reads take no lock).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry/distance.h"
#include "geometry/point.h"
#include "index/index_error.h"
#include "index/sector.h"
#include "index/shell.h"
#include "support/parallel.h"
#include "support/result.h"

namespace korvalen {

template <typename T>
concept IndexItem = std::copy_constructible<T> && requires(const T& t) {
    { t.id } -> std::convertible_to<const std::string&>;
    { t.position } -> std::convertible_to<SphericalPoint>;
};

// One hit of a nearest search: a copy of the stored item and its angular distance
// (radians, angular_distance of the query and the item's position).
template <typename Item>
struct NearestResult {
    Item item;
    double distance = 0.0;
};

// Result of a threshold search over an index's items (built by callers that scan
// the items): copies of the matching items and how many items were examined.
template <typename Item>
struct SpatialQueryResult {
    std::vector<Item> items;
    std::size_t examined = 0;
};

// Search work record: the proxy distance 1 − clamp(d · q, −1, 1) of the entry at
// candidate position `seq` (the order the candidates are gathered in), which is
// stored in slot `slot`.
struct ProxyDistEntry {
    double proxy = 0.0;
    std::uint64_t seq = 0;
    std::uint32_t slot = 0;
};

template <IndexItem Item>
class SpatialIndex;

struct SpatialIndexBuilder {
    std::vector<double> boundaries;  // shell radii, in the order added
    std::size_t theta_divisions = 12;
    std::size_t phi_divisions = 6;

    // Appends radius r (not validated).
    SpatialIndexBuilder& boundary(double r) {
        boundaries.push_back(r);
        return *this;
    }
    // Appends j·max_r/count for j = 0 … count when count > 0 (uniform_shells(10, 1.0)
    // gives 0, 0.1, …, 1.0); count 0 appends nothing.
    SpatialIndexBuilder& uniform_shells(std::size_t count, double max_r);

    // An empty index. A zero division count is a contract violation (see SectorIndex).
    template <IndexItem Item>
    SpatialIndex<Item> build() const;
    // An empty index, or ZeroDivisions.
    template <IndexItem Item>
    Result<SpatialIndex<Item>, IndexError> try_build() const;
};

// The item-type independent part of the index: id map, per-slot bookkeeping,
// shells, sectors and the nearest search over slots.
class SpatialIndexCore {
public:
    SpatialIndexCore(ShellIndex shells, SectorIndex sectors)
        : shells_(std::move(shells)), sectors_(std::move(sectors)) {}

    // Records a new slot (the next one, == slot_count()) for an item with this id and
    // position. A repeated id replaces the id's direction, shell and sector and
    // re-points every earlier copy at the new direction; earlier copies stay in
    // their shell and sector lists.
    void insert(const std::string& id, SphericalPoint position) { insert_placed(id, position, place(position)); }

    // Where an entry at `position` goes: its unit direction, sector and shell (a pure
    // function of the position, so many can be computed at once on the workers).
    struct Placement {
        CartesianPoint direction;
        std::uint32_t sector = 0, shell = 0;
    };
    Placement place(SphericalPoint position) const;
    // insert with the placement already computed: `where` must be place(position).
    void insert_placed(const std::string& id, SphericalPoint position, const Placement& where);

    std::size_t slot_count() const noexcept { return slot_id_.size(); }
    // Room for `n` more slots and ids without reallocating (nothing observable changes).
    void reserve(std::size_t n);
    // Number of distinct ids.
    std::size_t len() const noexcept { return ids_.size(); }

    // Slot that get(id) returns: the first copy with that id in the id's current
    // shell; nothing for an unknown id.
    std::optional<std::uint32_t> find(const std::string& id) const;

    // Current shell, sector and direction of an id.
    std::optional<std::size_t> shell_of(const std::string& id) const;
    std::optional<std::size_t> sector_of(const std::string& id) const;
    std::optional<CartesianPoint> direction_of(const std::string& id) const;

    // Slots in storage order: shells ascending, each shell in insertion order.
    std::vector<std::uint32_t> storage_order() const;

    // The k nearest entries to `point`'s direction, nearest first, into `out`
    // (cleared first). Up to 500 distinct ids every entry is a candidate (storage
    // order); from 501 the candidates come from the sectors near the query. Equal
    // proxies are ordered by candidate position, so the result is deterministic.
    void nearest(SphericalPoint point, std::size_t k, std::vector<ProxyDistEntry>& out) const;

    const ShellIndex& shells() const noexcept { return shells_; }
    const SectorIndex& sectors() const noexcept { return sectors_; }

    static constexpr std::size_t kExhaustiveLimit = 500;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct IdState {
        std::uint32_t first_slot, last_slot;
        std::uint32_t shell, sector;
        CartesianPoint direction;
    };

    ShellIndex shells_;
    SectorIndex sectors_;
    std::unordered_map<std::string, std::uint32_t> ids_;  // id -> id number
    std::vector<IdState> id_state_;                        // by id number
    // Per slot: id number, next slot with the same id, sector, shell, and the
    // entry's place in the sector.
    std::vector<std::uint32_t> slot_id_, slot_next_, slot_sector_, slot_shell_;
    std::vector<SectorIndex::EntryRef> slot_entry_;
};

template <IndexItem Item>
class SpatialIndex {
public:
    explicit SpatialIndex(SpatialIndexCore core) : core_(std::move(core)) {}

    // Adds a copy of the item to the shells, the sectors and the direction map.
    void insert(const Item& item) {
        items_.push_back(item);
        try {
            core_.insert(items_.back().id, items_.back().position);
        } catch (...) {
            items_.pop_back();
            throw;
        }
    }

    // Adds the items in order, as many inserts would; their placements are computed
    // on the workers first (the same values, so the same index).
    void insert_all(std::vector<Item> items) {
        std::vector<SpatialIndexCore::Placement> where(items.size());
        parallel::for_each_index(items.size(), kParallelPlacements,
                                 [&](std::size_t i) { where[i] = core_.place(items[i].position); });
        if (items_.empty()) {
            // The list becomes the slots as it is (no copy of the items).
            core_.reserve(items.size());
            items_ = std::move(items);
            for (std::size_t i = 0; i < items_.size(); ++i) {
                try {
                    core_.insert_placed(items_[i].id, items_[i].position, where[i]);
                } catch (...) {
                    items_.resize(i);
                    throw;
                }
            }
            return;
        }
        reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            items_.push_back(std::move(items[i]));
            try {
                core_.insert_placed(items_.back().id, items_.back().position, where[i]);
            } catch (...) {
                items_.pop_back();
                throw;
            }
        }
    }

    // Room for `n` more items without reallocating (nothing observable changes).
    void reserve(std::size_t n) {
        items_.reserve(items_.size() + n);
        core_.reserve(n);
    }

    // At most k items, nearest first, with their angular distance from `point`
    // (radius ignored). k = 0 or an empty index gives an empty list.
    std::vector<NearestResult<Item>> nearest(SphericalPoint point, std::size_t k) const {
        thread_local std::vector<ProxyDistEntry> kept;
        core_.nearest(point, k, kept);
        std::vector<NearestResult<Item>> out;
        out.reserve(kept.size());
        for (const ProxyDistEntry& e : kept) {
            const Item& item = items_[e.slot];
            out.push_back({item, angular_distance(point, item.position)});
        }
        return out;
    }

    // The stored item with that id (the first copy in the id's shell), or nullptr.
    // The pointer stays valid until the next insert.
    const Item* find(const std::string& id) const {
        const auto slot = core_.find(id);
        return slot ? &items_[*slot] : nullptr;
    }
    std::optional<Item> get(const std::string& id) const {
        const Item* item = find(id);
        return item ? std::optional<Item>(*item) : std::nullopt;
    }

    // Calls fn(item) for every stored item in storage order.
    template <typename Fn>
    void for_each_item(Fn&& fn) const {
        for (std::size_t s = 0; s < core_.shells().shell_count(); ++s) {
            for (const std::uint32_t slot : core_.shells().slots(s)) fn(items_[slot]);
        }
    }
    // Copies of every stored item in storage order (shells ascending, insertion
    // order within a shell).
    std::vector<Item> items() const {
        std::vector<Item> out;
        out.reserve(items_.size());
        for_each_item([&](const Item& item) { out.push_back(item); });
        return out;
    }

    // Number of distinct ids.
    std::size_t len() const noexcept { return core_.len(); }
    // Stored copies in insertion order (slot i is the i-th insert).
    std::size_t slot_count() const noexcept { return items_.size(); }
    const Item& slot_item(std::size_t slot) const { return items_[slot]; }

    const SpatialIndexCore& core() const noexcept { return core_; }

private:
    static constexpr std::size_t kParallelPlacements = 8192;

    SpatialIndexCore core_;
    std::vector<Item> items_;  // by slot (insertion order)
};

template <IndexItem Item>
SpatialIndex<Item> SpatialIndexBuilder::build() const {
    return SpatialIndex<Item>(
        SpatialIndexCore(ShellIndex(boundaries), SectorIndex(theta_divisions, phi_divisions)));
}

template <IndexItem Item>
Result<SpatialIndex<Item>, IndexError> SpatialIndexBuilder::try_build() const {
    auto sectors = SectorIndex::try_new(theta_divisions, phi_divisions);
    if (!sectors) return unexpected(sectors.error());
    return SpatialIndex<Item>(SpatialIndexCore(ShellIndex(boundaries), std::move(*sectors)));
}

}  // namespace korvalen
