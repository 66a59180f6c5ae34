#include "internal/processor/letter_number_generator.hpp"

namespace korvane::processor {

namespace {

constexpr std::size_t kMinDigits = 4;

}  // namespace

std::string FormatLetterNumber(std::string_view prefix, std::string_view number) {
  std::string out(prefix);
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '-') {
    out += '-';
    digits.remove_prefix(1);
    // The sign takes one of the four places, as printf's zero padding does.
    if (digits.size() + 1 < kMinDigits) out.append(kMinDigits - 1 - digits.size(), '0');
  } else if (digits.size() < kMinDigits) {
    out.append(kMinDigits - digits.size(), '0');
  }
  out += digits;
  return out;
}

Result<std::string> LetterNumberGeneratorImpl::GenerateNumber(const Context& ctx, std::string_view prefix_key,
                                                              std::string_view sequence_key,
                                                              std::string_view default_prefix) const {
  // The prefix is read before the counter is locked, so the lock is held no longer than needed.
  std::string prefix(default_prefix);
  if (auto stored = settings_->Get(ctx, prefix_key); stored && stored->value.object()) {
    const auto& object = *stored->value.object();
    if (auto it = object.find("value"); it != object.end() && it->is_string() && !it->get<std::string>().empty())
      prefix = it->get<std::string>();
  }
  auto next = settings_->AdvanceCounter(ctx, sequence_key);
  if (!next) return Fail(next.error());
  return FormatLetterNumber(prefix, *next);
}

}  // namespace korvane::processor
