#include "index/spatial_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/vec3.h"
#include "support/contract.h"

namespace korvalen {

SpatialIndexBuilder& SpatialIndexBuilder::uniform_shells(std::size_t count, double max_r) {
    if (count == 0) return *this;
    for (std::size_t j = 0; j <= count; ++j) {
        boundaries.push_back(static_cast<double>(j) * max_r / static_cast<double>(count));
    }
    return *this;
}

// --- insert / lookup ---------------------------------------------------------------

void SpatialIndexCore::insert(const std::string& id, SphericalPoint position) {
    KORVALEN_ASSERT(slot_id_.size() < kNone, "spatial index is full");
    const auto slot = static_cast<std::uint32_t>(slot_id_.size());
    const CartesianPoint direction = unit_direction(position);
    const auto sector = static_cast<std::uint32_t>(sectors_.sector_for(position.theta, position.phi));
    const auto shell = static_cast<std::uint32_t>(shells_.shell_for(position.r));

    const auto [it, added] = ids_.try_emplace(id, static_cast<std::uint32_t>(id_state_.size()));
    const std::uint32_t number = it->second;
    if (added) {
        id_state_.push_back({slot, slot, shell, sector, direction});
    } else {
        IdState& st = id_state_[number];
        // Searches score every copy with the id's current direction.
        for (std::uint32_t s = st.first_slot; s != kNone; s = slot_next_[s]) {
            sectors_.set_direction(slot_sector_[s], slot_position_[s], direction);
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
    slot_position_.push_back(sectors_.append(sector, slot, direction));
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
    void offer(const ProxyDistEntry& e) {
        if (!full()) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        } else if (ranks_before(e, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
            heap_.back() = e;
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        }
    }
    void finish() { std::sort_heap(heap_.begin(), heap_.end(), ranks_before); }

private:
    std::vector<ProxyDistEntry>& heap_;
    std::size_t k_;
};

// A sector admitted by the pre-filter: its number, the position of its first entry
// among the candidates, and a lower bound on the proxy of any entry in it.
struct SectorPick {
    std::uint32_t sector;
    std::uint64_t first_seq;
    double min_proxy;
};

// Slack that keeps the sector lower bound below every proxy the scoring loop can
// compute: covers rounding of the dot products (a few ulp) and of acos near 0 and π
// (about sqrt(ulp) ≈ 1.5e-8 in the angle).
constexpr double kAngleSlack = 1e-6;
constexpr double kProxySlack = 1e-12;

struct Scratch {
    std::vector<double> need;  // 1 − c per sector
    std::vector<SectorPick> picks;
};

// Scores entries [0, n) of one sector and offers those that can enter.
void score_sector(const SectorIndex::Sector& sec, std::uint64_t first_seq, CartesianPoint q, KeptHeap& heap) {
    constexpr std::size_t kBlock = 64;
    double proxy[kBlock];
    const std::size_t n = sec.slots.size();
    const double* xs = sec.x.data();
    const double* ys = sec.y.data();
    const double* zs = sec.z.data();
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t m = std::min(kBlock, n - begin);
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t i = begin + j;
            proxy[j] = 1.0 - clamp_unit(xs[i] * q.x + ys[i] * q.y + zs[i] * q.z);
        }
        double limit = heap.threshold();
        for (std::size_t j = 0; j < m; ++j) {
            if (proxy[j] > limit) continue;  // NaN proxies fall through to the full check
            heap.offer({proxy[j], first_seq + begin + j, sec.slots[begin + j]});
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
    const std::size_t twenty_k = k > std::numeric_limits<std::size_t>::max() / 20 ? std::numeric_limits<std::size_t>::max() : 20 * k;
    const std::size_t target = std::min(len(), std::max<std::size_t>(100, twenty_k));
    const double d_theta = kTwoPi / static_cast<double>(sectors_.theta_divisions());
    const double d_phi = kPi / static_cast<double>(sectors_.phi_divisions());
    const double base = 1.0 - std::cos(std::sqrt(d_theta * d_theta + d_phi * d_phi));
    double margin = std::max(2.0 * base, 0.01);

    const double cos_phi_q = std::cos(point.phi), sin_phi_q = std::sin(point.phi);
    const double cos_theta_q = std::cos(point.theta), sin_theta_q = std::sin(point.theta);
    scratch.need.resize(count);
    for (std::size_t s = 0; s < count; ++s) {
        const SectorIndex::Centre& c = sectors_.centre(s);
        const double cos_angle = c.cos_phi * cos_phi_q +
                                 c.sin_phi * sin_phi_q * (c.cos_theta * cos_theta_q + c.sin_theta * sin_theta_q);
        scratch.need[s] = 1.0 - clamp_unit(cos_angle);
    }
    for (;;) {
        std::size_t candidates = 0;
        for (std::size_t s = 0; s < count; ++s) {
            if (base + margin >= scratch.need[s]) candidates += sectors_.sector(s).slots.size();
        }
        if (margin >= 2.0 || candidates >= target) break;
        margin *= 2.0;
    }

    // Admitted sectors in number order give each entry its candidate position; they
    // are then visited nearest-bound first, and the visit stops once no remaining
    // sector can hold an entry that ranks before the kept ones.
    scratch.picks.clear();
    std::uint64_t seq = 0;
    for (std::size_t s = 0; s < count; ++s) {
        if (!(base + margin >= scratch.need[s])) continue;
        const SectorIndex::Sector& sec = sectors_.sector(s);
        if (sec.slots.empty()) continue;
        const double angle_to_centre = std::acos(1.0 - scratch.need[s]);
        const double gap = angle_to_centre - sec.radius - kAngleSlack;
        const double min_proxy = gap > 0.0 ? (1.0 - std::cos(gap)) - kProxySlack : 0.0;
        scratch.picks.push_back({static_cast<std::uint32_t>(s), seq, std::isnan(min_proxy) ? 0.0 : min_proxy});
        seq += sec.slots.size();
    }
    std::sort(scratch.picks.begin(), scratch.picks.end(), [](const SectorPick& a, const SectorPick& b) {
        return a.min_proxy != b.min_proxy ? a.min_proxy < b.min_proxy : a.sector < b.sector;
    });
    for (const SectorPick& pick : scratch.picks) {
        if (heap.full() && pick.min_proxy > heap.threshold()) break;
        score_sector(sectors_.sector(pick.sector), pick.first_seq, q, heap);
    }
    heap.finish();
}

}  // namespace korvalen
