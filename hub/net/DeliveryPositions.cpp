/*
 * Keeps each thread's live scopes as a stack linked through outer_, which a lookup walks from the
 * innermost outwards.
 */
#include "DeliveryPositions.h"

#include <functional>

namespace {

thread_local const DeliveryPositions::Scope *innermost = nullptr;

} // namespace

DeliveryPositions::Scope::Scope(const QByteArray *chunks, const std::uint64_t *positions, std::size_t count)
    : outer_(innermost), chunks_(chunks), positions_(positions), count_(count)
{
    innermost = this;
}

DeliveryPositions::Scope::~Scope()
{
    // Right only if scopes end in reverse order, on the thread that made them.
    innermost = outer_;
}

std::optional<std::uint64_t> DeliveryPositions::of(const QByteArray &chunk)
{
    for (const Scope *scope = innermost; scope; scope = scope->outer_) {
        // Pointer comparisons only within one array are defined with `<`;
        // std::less orders any two.
        const std::less<const QByteArray *> before;
        // The end is exclusive, so a scope with a count of 0 matches nothing.
        if (!before(&chunk, scope->chunks_) && before(&chunk, scope->chunks_ + scope->count_))
            return scope->positions_[&chunk - scope->chunks_];
    }
    return std::nullopt;
}
