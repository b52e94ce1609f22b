#pragma once

#include "models/models.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A random draw from the rejected papers of a run, for a reviewer to label by hand; the labels
// file it becomes bounds how many relevant papers the rejected ones still hold.
namespace quorlane::screening {

// The seed that a paper list's titles, in order, decide: the same list draws the same sample.
std::uint64_t seedFromTitles(std::span<const models::Paper> papers);

// `wanted` distinct positions out of 0 to `population` - 1, drawn at random from `seed`, in
// increasing order; all of them when there are fewer. The draw is the same on every platform.
std::vector<std::size_t> drawSample(std::size_t population, std::size_t wanted, std::uint64_t seed);

// The sample file: a CSV header "title,arxiv_id,abstract,label_included,sample", with
// "record_id" first when some paper has one, and a row per paper, its label left empty for the
// reviewer and its sample 1.
std::string renderSample(std::span<const models::Paper> papers);

}  // namespace quorlane::screening
