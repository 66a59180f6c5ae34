/*
 * Offers the operations on incoming letters, their dispositions and their discussions as an
 * abstract interface with a thin implementation. Each method of the implementation passes its
 * arguments in the same order to the processor method of the same name and returns that answer
 * untouched, errors included. A new operation therefore needs a declaration in the interface, a
 * forwarding override, and a processor method behind it.
 */
#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_incoming.hpp"
#include "internal/processor/letter_processor.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// Incoming letters. The rules live in the processor; the service hands every call on unchanged.
class LetterService {
 public:
  // Lets an implementation be destroyed correctly through a pointer to the interface.
  virtual ~LetterService() = default;
  virtual Result<contract::IncomingLetterResponse> CreateIncomingLetter(
      const Context& ctx, const contract::CreateIncomingLetterRequest& req) const = 0;
  virtual Result<contract::IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const = 0;
  virtual Result<contract::ListIncomingLettersResponse> ListIncomingLetters(
      const Context& ctx, const contract::ListIncomingLettersRequest& req) const = 0;
  virtual Result<contract::IncomingLetterResponse> UpdateIncomingLetter(
      const Context& ctx, const Uuid& id, const contract::UpdateIncomingLetterRequest& req) const = 0;
  virtual Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const = 0;
  // There is no letter id argument here, unlike the read below, so whatever ties the dispositions
  // to a letter has to travel in the request. The answer is a list, so one call can report several
  // dispositions.
  virtual Result<contract::ListDispositionsResponse> CreateDispositions(
      const Context& ctx, const contract::CreateLetterDispositionRequest& req) const = 0;
  virtual Result<contract::ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(
      const Context& ctx, const Uuid& letter_id) const = 0;
  virtual Result<contract::LetterDiscussionResponse> CreateDiscussion(
      const Context& ctx, const Uuid& letter_id, const contract::CreateLetterDiscussionRequest& req) const = 0;
  // Takes the letter id as well as the discussion id, letter first. Both are Uuid, so a swapped
  // pair compiles without complaint.
  virtual Result<contract::LetterDiscussionResponse> UpdateDiscussion(
      const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
      const contract::UpdateLetterDiscussionRequest& req) const = 0;
};

class LetterServiceImpl final : public LetterService {
 public:
  // The processor must not be null: the methods below dereference it without a test, so a null
  // pointer would go unnoticed here and fail at the first call.
  explicit LetterServiceImpl(std::shared_ptr<const processor::LetterProcessor> processor)
      : processor_(std::move(processor)) {}

  Result<contract::IncomingLetterResponse> CreateIncomingLetter(
      const Context& ctx, const contract::CreateIncomingLetterRequest& req) const override {
    return processor_->CreateIncomingLetter(ctx, req);
  }
  Result<contract::IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const override {
    return processor_->GetIncomingLetterByID(ctx, id);
  }
  Result<contract::ListIncomingLettersResponse> ListIncomingLetters(
      const Context& ctx, const contract::ListIncomingLettersRequest& req) const override {
    return processor_->ListIncomingLetters(ctx, req);
  }
  Result<contract::IncomingLetterResponse> UpdateIncomingLetter(
      const Context& ctx, const Uuid& id, const contract::UpdateIncomingLetterRequest& req) const override {
    return processor_->UpdateIncomingLetter(ctx, id, req);
  }
  // Answers a Status only, so the caller gets no copy of the deleted letter back.
  Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const override {
    return processor_->SoftDeleteIncomingLetter(ctx, id);
  }
  Result<contract::ListDispositionsResponse> CreateDispositions(
      const Context& ctx, const contract::CreateLetterDispositionRequest& req) const override {
    return processor_->CreateDispositions(ctx, req);
  }
  Result<contract::ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(
      const Context& ctx, const Uuid& letter_id) const override {
    return processor_->GetEnhancedDispositionsByLetter(ctx, letter_id);
  }
  Result<contract::LetterDiscussionResponse> CreateDiscussion(
      const Context& ctx, const Uuid& letter_id, const contract::CreateLetterDiscussionRequest& req) const override {
    return processor_->CreateDiscussion(ctx, letter_id, req);
  }
  Result<contract::LetterDiscussionResponse> UpdateDiscussion(
      const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
      const contract::UpdateLetterDiscussionRequest& req) const override {
    return processor_->UpdateDiscussion(ctx, letter_id, discussion_id, req);
  }

 private:
  // The service shares ownership, so the processor outlives every call made through it; pointing
  // to const limits the service to the processor's const methods.
  std::shared_ptr<const processor::LetterProcessor> processor_;
};

}  // namespace korvane::service
