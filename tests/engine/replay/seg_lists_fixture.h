// Segment lists written by hand for a recorded tape, attached to it while the object lives (the
// replays then find them as if the segment analyses had built them). Each test fills the lists
// from what it recorded; the view's arrays are flattened from the per-segment entries.
#pragma once

#include <utility>
#include <vector>

#include "compile/kernel_tables.h"
#include "recording/recording_context.h"

namespace vexang::testing_support {

// The byte position the calling thread's recording has reached: after a checkpoint, the start of
// the next segment.
inline u64 recording_position() { return active_recording_context()->tape.byte_pos; }

struct HandLists {
    const Tape* tape = nullptr;
    u64 n;
    std::vector<u64> starts;                              // byte position of each segment's first op
    std::vector<std::vector<u32>> deps;                   // forward: producers of random values read
    std::vector<std::vector<std::pair<u64, u32>>> inputs; // reverse: {code, producer segment}
    std::vector<std::vector<std::pair<u64, u8>>> escaping;
    std::vector<std::vector<u64>> dead;
    std::vector<u32> output_segment;                      // per tape output
    u8 liveness_valid = 1;

    explicit HandLists(std::vector<u64> segment_starts)
        : n(segment_starts.size()), starts(std::move(segment_starts)), deps(n), inputs(n), escaping(n), dead(n) {}
    HandLists(const HandLists&) = delete;
    HandLists& operator=(const HandLists&) = delete;
    ~HandLists() { detach(); }

    bool attach(const Tape* t) {
        flatten();
        tape = t;
        return test_attach_seg_lists(t, &view_);
    }
    void detach() {
        if (tape) test_attach_seg_lists(tape, nullptr);
        tape = nullptr;
    }
    const SegListsView& view() {
        flatten();
        return view_;
    }

private:
    template <class T>
    static void ranges(const std::vector<std::vector<T>>& per, std::vector<T>& flat, std::vector<u64>& begin,
                       std::vector<u64>& end) {
        flat.clear();
        begin.clear();
        end.clear();
        for (const auto& s : per) {
            begin.push_back(flat.size());
            flat.insert(flat.end(), s.begin(), s.end());
            end.push_back(flat.size());
        }
        flat.reserve(flat.size() + 1);  // a non-null array even when empty
    }
    void flatten() {
        ranges(deps, dep_flat_, dep_begin_, dep_end_);
        std::vector<std::pair<u64, u32>> in_flat;
        ranges(inputs, in_flat, in_begin_, in_end_);
        in_codes_.clear();
        in_seg_.clear();
        for (auto& e : in_flat) {
            in_codes_.push_back(e.first);
            in_seg_.push_back(e.second);
        }
        std::vector<std::pair<u64, u8>> esc_flat;
        ranges(escaping, esc_flat, esc_begin_, esc_end_);
        esc_codes_.clear();
        esc_flags_.clear();
        for (auto& e : esc_flat) {
            esc_codes_.push_back(e.first);
            esc_flags_.push_back(e.second);
        }
        ranges(dead, dead_flat_, dead_begin_, dead_end_);
        for (auto* v : {&in_codes_, &esc_codes_}) v->reserve(v->size() + 1);
        in_seg_.reserve(in_seg_.size() + 1);
        esc_flags_.reserve(esc_flags_.size() + 1);
        output_segment.reserve(output_segment.size() + 1);
        view_ = SegListsView{};
        view_.segment_count = n;
        view_.seg_start = starts.data();
        view_.fwd_reads_birth_seg = dep_flat_.data();
        view_.fwd_reads_begin = dep_begin_.data();
        view_.fwd_reads_end = dep_end_.data();
        view_.carried_out = esc_codes_.data();
        view_.carried_out_flags = esc_flags_.data();
        view_.carried_out_begin = esc_begin_.data();
        view_.carried_out_end = esc_end_.data();
        view_.has_liveness = liveness_valid;
        if (liveness_valid) {
            view_.live_in = in_codes_.data();
            view_.live_in_begin = in_begin_.data();
            view_.live_in_end = in_end_.data();
            view_.live_in_birth_seg = in_seg_.data();
            view_.dead_carried_out = dead_flat_.data();
            view_.dead_carried_out_begin = dead_begin_.data();
            view_.dead_carried_out_end = dead_end_.data();
        }
        view_.output_birth_seg = output_segment.data();
    }

    SegListsView view_{};
    std::vector<u32> dep_flat_;
    std::vector<u64> dep_begin_, dep_end_;
    std::vector<u64> in_codes_, in_begin_, in_end_;
    std::vector<u32> in_seg_;
    std::vector<u64> esc_codes_, esc_begin_, esc_end_;
    std::vector<u8> esc_flags_;
    std::vector<u64> dead_flat_, dead_begin_, dead_end_;
};

}  // namespace vexang::testing_support
