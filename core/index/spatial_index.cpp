#include "index/spatial_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/vec3.h"
#include "support/contract.h"
#include "support/top_k.h"

namespace korvalen {

SpatialIndexBuilder& SpatialIndexBuilder::uniform_shells(std::size_t count, double max_r) {
    if (count == 0) return *this;
    for (std::size_t j = 0; j <= count; ++j) {
        boundaries.push_back(static_cast<double>(j) * max_r / static_cast<double>(count));
    }
    return *this;
}

// --- insert / lookup ---------------------------------------------------------------

void SpatialIndexCore::reserve(std::size_t n) {
    ids_.reserve(ids_.size() + n);
    id_state_.reserve(id_state_.size() + n);
    for (auto* v : {&slot_id_, &slot_next_, &slot_sector_, &slot_shell_}) v->reserve(v->size() + n);
    slot_entry_.reserve(slot_entry_.size() + n);
}

SpatialIndexCore::Placement SpatialIndexCore::place(SphericalPoint position) const {
    return {unit_direction(position), static_cast<std::uint32_t>(sectors_.sector_for(position.theta, position.phi)),
            static_cast<std::uint32_t>(shells_.shell_for(position.r))};
}

void SpatialIndexCore::insert_placed(const std::string& id, SphericalPoint position, const Placement& where) {
    KORVALEN_ASSERT(slot_id_.size() < kNone, "spatial index is full");
    const auto slot = static_cast<std::uint32_t>(slot_id_.size());
    const CartesianPoint direction = where.direction;
    const std::uint32_t sector = where.sector;
    const std::uint32_t shell = where.shell;

    const auto [it, added] = ids_.try_emplace(id, static_cast<std::uint32_t>(id_state_.size()));
    const std::uint32_t number = it->second;
    if (added) {
        id_state_.push_back({slot, slot, shell, sector, direction});
    } else {
        IdState& st = id_state_[number];
        // Searches score every copy with the id's current direction.
        for (std::uint32_t s = st.first_slot; s != kNone; s = slot_next_[s]) {
            sectors_.set_direction(slot_sector_[s], slot_entry_[s], direction);
        }
        slot_next_[st.last_slot] = slot;
        st.last_slot = slot;
        st.shell = shell;
        st.sector = sector;
        st.direction = direction;
    }
    slot_id_.push_back(number);
    slot_next_.push_back(kNone);
    slot_sector_.push_back(sector);
    slot_entry_.push_back(sectors_.append(sector, slot, position.theta, position.phi, direction));
    slot_shell_.push_back(shell);
    shells_.append(shell, slot);
}

std::optional<std::uint32_t> SpatialIndexCore::find(const std::string& id) const {
    const auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    const IdState& st = id_state_[it->second];
    // Copies are chained in insertion order, which is also their order within a shell.
    for (std::uint32_t s = st.first_slot; s != kNone; s = slot_next_[s]) {
        if (slot_shell_[s] == st.shell) return s;
    }
    return std::nullopt;
}

std::optional<std::size_t> SpatialIndexCore::shell_of(const std::string& id) const {
    const auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return id_state_[it->second].shell;
}

std::optional<std::size_t> SpatialIndexCore::sector_of(const std::string& id) const {
    const auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return id_state_[it->second].sector;
}

std::optional<CartesianPoint> SpatialIndexCore::direction_of(const std::string& id) const {
    const auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return id_state_[it->second].direction;
}

std::vector<std::uint32_t> SpatialIndexCore::storage_order() const {
    std::vector<std::uint32_t> out;
    out.reserve(slot_id_.size());
    for (std::size_t s = 0; s < shells_.shell_count(); ++s) {
        const auto slots = shells_.slots(s);
        out.insert(out.end(), slots.begin(), slots.end());
    }
    return out;
}

// --- nearest -------------------------------------------------------------------------

namespace {

// Rank of kept entries: smaller proxy first, then earlier candidate. A NaN proxy
// (only from a NaN position) ranks after every number, so it never displaces a
// real neighbour.
inline bool ranks_before(const ProxyDistEntry& a, const ProxyDistEntry& b) noexcept {
    const bool a_nan = std::isnan(a.proxy), b_nan = std::isnan(b.proxy);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.proxy != b.proxy) return a.proxy < b.proxy;
    return a.seq < b.seq;
}

inline double clamp_unit(double v) noexcept { return v < -1.0 ? -1.0 : (1.0 < v ? 1.0 : v); }

// Bounded max-heap of the k best-ranked entries. Candidates arrive in any order; the
// kept set is the k best by (proxy, candidate position), which is exactly what a
// scan in candidate order keeps when a tie never replaces a kept entry.
class KeptHeap {
public:
    KeptHeap(std::vector<ProxyDistEntry>& storage, std::size_t k) : heap_(storage), k_(k) { heap_.clear(); }

    bool full() const noexcept { return heap_.size() >= k_; }
    // Entries with a proxy above this cannot enter (NaN proxies are checked in full).
    double threshold() const noexcept {
        if (!full()) return std::numeric_limits<double>::infinity();
        const double top = heap_.front().proxy;
        return std::isnan(top) ? std::numeric_limits<double>::infinity() : top;
    }
    void offer(const ProxyDistEntry& e) { offer_top_k(heap_, k_, e, ranks_before); }
    void finish() { std::sort_heap(heap_.begin(), heap_.end(), ranks_before); }

private:
    std::vector<ProxyDistEntry>& heap_;
    std::size_t k_;
};

// Work item of the best-first visit: a sector still to open into its cells, or a
// cell to score, with a lower bound on the proxy of anything it holds.
struct Pending {
    double min_proxy;
    std::uint32_t sector;
    std::uint32_t cell;  // kWholeSector for a sector not yet opened
    std::uint64_t first_seq;  // candidate position of the sector's first entry
};
constexpr std::uint32_t kWholeSector = 0xFFFFFFFFu;

inline bool visited_later(const Pending& a, const Pending& b) noexcept {
    if (a.min_proxy != b.min_proxy) return a.min_proxy > b.min_proxy;
    if (a.sector != b.sector) return a.sector > b.sector;
    return a.cell > b.cell;
}

// Slack that keeps a bound below every proxy the scoring loop can compute. The
// bound's own rounding is dominated by sqrt(1 − c²) near c = ±1 (about 1.5e-8);
// the scored proxies are off by a few ulp.
constexpr double kBoundSlack = 1e-6;

// Lower bound of 1 − cos(angle(q, d)) over directions d within the bound: with a
// the angle from q to the centre and r the radius, the angle is at least a − r.
inline double min_proxy(CartesianPoint q, const DirectionBound& b) noexcept {
    const double ca = clamp_unit(vec3::dot(q, b.centre));
    if (!(ca < b.cos_radius)) return 0.0;  // a <= r (or NaN): no bound
    const double sa = std::sqrt(std::max(0.0, 1.0 - ca * ca));
    return 1.0 - (ca * b.cos_radius + sa * b.sin_radius) - kBoundSlack;
}

struct Scratch {
    std::vector<double> need;  // 1 − c per sector
    std::vector<Pending> queue;  // min-heap under visited_later
};

// Scores the entries of one cell and offers those that can enter.
void score_cell(const SectorIndex::Cell& cell, std::uint64_t first_seq, CartesianPoint q, KeptHeap& heap) {
    constexpr std::size_t kBlock = 64;
    double proxy[kBlock];
    const std::size_t n = cell.slots.size();
    const double* xs = cell.x.data();
    const double* ys = cell.y.data();
    const double* zs = cell.z.data();
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t m = std::min(kBlock, n - begin);
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t i = begin + j;
            proxy[j] = 1.0 - clamp_unit(xs[i] * q.x + ys[i] * q.y + zs[i] * q.z);
        }
        double limit = heap.threshold();
        for (std::size_t j = 0; j < m; ++j) {
            if (proxy[j] > limit) continue;  // NaN proxies fall through to the full check
            heap.offer({proxy[j], first_seq + cell.order[begin + j], cell.slots[begin + j]});
            limit = heap.threshold();
        }
    }
}

}  // namespace

void SpatialIndexCore::nearest(SphericalPoint point, std::size_t k, std::vector<ProxyDistEntry>& out) const {
    out.clear();
    if (k == 0 || slot_id_.empty()) return;
    const CartesianPoint q = unit_direction(point);
    KeptHeap heap(out, k);

    if (len() <= kExhaustiveLimit) {
        std::uint64_t seq = 0;
        for (std::size_t s = 0; s < shells_.shell_count(); ++s) {
            for (const std::uint32_t slot : shells_.slots(s)) {
                const double proxy = 1.0 - clamp_unit(vec3::dot(id_state_[slot_id_[slot]].direction, q));
                heap.offer({proxy, seq++, slot});
            }
        }
        heap.finish();
        return;
    }

    // Sector pre-filter. The admitted set only grows with the margin, so find the
    // first margin of the doubling sequence at which the admitted sectors hold
    // enough entries, then gather those sectors once.
    thread_local Scratch scratch;
    const std::size_t count = sectors_.sector_count();
    const std::size_t twenty_k =
        k > std::numeric_limits<std::size_t>::max() / 20 ? std::numeric_limits<std::size_t>::max() : 20 * k;
    const std::size_t target = std::min(len(), std::max<std::size_t>(100, twenty_k));
    const double d_theta = kTwoPi / static_cast<double>(sectors_.theta_divisions());
    const double d_phi = kPi / static_cast<double>(sectors_.phi_divisions());
    const double base = 1.0 - std::cos(std::sqrt(d_theta * d_theta + d_phi * d_phi));
    double margin = std::max(2.0 * base, 0.01);

    const double cos_phi_q = std::cos(point.phi), sin_phi_q = std::sin(point.phi);
    const double cos_theta_q = std::cos(point.theta), sin_theta_q = std::sin(point.theta);
    scratch.need.resize(count);
    for (std::size_t s = 0; s < count; ++s) {
        const SectorIndex::Sector& c = sectors_.sector(s);
        const double cos_angle = c.cos_phi * cos_phi_q +
                                 c.sin_phi * sin_phi_q * (c.cos_theta * cos_theta_q + c.sin_theta * sin_theta_q);
        scratch.need[s] = 1.0 - clamp_unit(cos_angle);
    }
    for (;;) {
        std::size_t candidates = 0;
        for (std::size_t s = 0; s < count; ++s) {
            if (base + margin >= scratch.need[s]) candidates += sectors_.sector(s).size;
        }
        if (margin >= 2.0 || candidates >= target) break;
        margin *= 2.0;
    }

    // Admitted sectors in number order give each entry its candidate position.
    // They are then visited best-first (sectors open into their cells), and the
    // visit stops once nothing left can hold an entry that ranks before the kept
    // ones; ties are settled by candidate position, so the visiting order does not
    // change the result.
    std::vector<Pending>& queue = scratch.queue;
    queue.clear();
    std::uint64_t seq = 0;
    for (std::size_t s = 0; s < count; ++s) {
        if (!(base + margin >= scratch.need[s])) continue;
        const SectorIndex::Sector& sec = sectors_.sector(s);
        if (sec.size == 0) continue;
        queue.push_back({min_proxy(q, sec.bound), static_cast<std::uint32_t>(s), kWholeSector, seq});
        seq += sec.size;
    }
    std::make_heap(queue.begin(), queue.end(), visited_later);
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), visited_later);
        const Pending next = queue.back();
        queue.pop_back();
        if (heap.full() && next.min_proxy > heap.threshold()) break;
        if (next.cell != kWholeSector) {
            score_cell(sectors_.cells(next.sector)[next.cell], next.first_seq, q, heap);
            continue;
        }
        const auto cells = sectors_.cells(next.sector);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (cells[c].slots.empty()) continue;
            // A cell's bound never falls below its sector's.
            const double bound = std::max(next.min_proxy, min_proxy(q, cells[c].bound));
            queue.push_back({bound, next.sector, static_cast<std::uint32_t>(c), next.first_seq});
            std::push_heap(queue.begin(), queue.end(), visited_later);
        }
    }
    heap.finish();
}

}  // namespace korvalen
