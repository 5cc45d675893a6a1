#include "QuenmoorSynth/generators/routing/MouseInput.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace QuenmoorSynth::MouseInput {

namespace {

/// The slot holds a heap cell with the installing reference, so a reader off the audio thread can copy the
/// reference while the cell is protected by the reader count.
using Cell = std::shared_ptr<MouseInputBridge>;

std::atomic<Cell*> slot{nullptr};
std::atomic<int64_t> readers{0};

struct Retired {
    std::mutex lock;
    std::vector<Cell*> cells;
};

/// Made once, never freed: it must outlive every static destructor that could still install or read.
Retired& retired() {
    static Retired* instance = new Retired();
    return *instance;
}

/// Under the lock: releases every retired cell when no reader is inside one. A reader that announced itself
/// after the slot's exchange can only have loaded the new cell, so a count of 0 seen now frees the old ones.
void releaseRetiredIfUnread(Retired& state) {
    if (readers.load(std::memory_order_seq_cst) != 0) return;
    for (Cell* cell : state.cells)
        delete cell;
    state.cells.clear();
}

void exchangeSlot(Cell* replacement) {
    Retired& state = retired();
    std::lock_guard<std::mutex> guard(state.lock);
    Cell* current = slot.load(std::memory_order_seq_cst);
    const bool unchanged = current ? replacement && *current == *replacement : !replacement;
    if (unchanged) {
        delete replacement; // the same bridge again, or none again: the slot stays as it is
        releaseRetiredIfUnread(state);
        return;
    }
    Cell* previous = slot.exchange(replacement, std::memory_order_seq_cst);
    if (previous) state.cells.push_back(previous);
    releaseRetiredIfUnread(state);
}

/// Calls `use` with the current bridge (or null) while the reader count protects it.
template <class Use>
auto withCurrent(Use use) noexcept {
    readers.fetch_add(1, std::memory_order_seq_cst);
    Cell* cell = slot.load(std::memory_order_seq_cst);
    auto result = use(cell ? cell->get() : nullptr, cell);
    readers.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

} // namespace

void install(std::shared_ptr<MouseInputBridge> bridge) {
    exchangeSlot(bridge ? new Cell(std::move(bridge)) : nullptr);
}

void uninstall() {
    exchangeSlot(nullptr);
}

std::shared_ptr<MouseInputBridge> currentBridge() {
    return withCurrent([](MouseInputBridge*, Cell* cell) { return cell ? *cell : Cell(); });
}

double currentX() noexcept {
    return withCurrent([](MouseInputBridge* bridge, Cell*) { return bridge ? bridge->x() : 0.5; });
}

double currentY() noexcept {
    return withCurrent([](MouseInputBridge* bridge, Cell*) { return bridge ? bridge->y() : 0.5; });
}

double currentButton() noexcept {
    return withCurrent([](MouseInputBridge* bridge, Cell*) { return bridge ? bridge->button() : 0.0; });
}

int64_t _retiredBridgeCount() {
    Retired& state = retired();
    std::lock_guard<std::mutex> guard(state.lock);
    return static_cast<int64_t>(state.cells.size());
}

} // namespace QuenmoorSynth::MouseInput
