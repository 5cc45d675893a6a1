// Groups moved (removed, then added elsewhere), members removed from removed groups, and a seeded random
// walk of adds, removals and frees checked after every block against a model of the tree: the counts, the
// bus sum, every group's list, and the mirror's snapshot against the engine's own lists.

#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

using namespace QuenmoorSynth;
using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

uintptr_t identity(const Synthesizer* synth) {
    return reinterpret_cast<uintptr_t>(synth);
}

std::string groupName(const char* word, const std::optional<std::string>& label) {
    return label ? std::string(word) + " (\"" + *label + "\")" : std::string(word);
}

/// The shape of the engine's own tree, read from its lists (the test renders on this thread, so nothing
/// changes them meanwhile), in the mirror's terms.
NodeTreeSnapshot::Node treeNode(const SynthesisEngine& engine, const Synthesizer& synth) {
    NodeTreeSnapshot::Node node;
    node.id = identity(&synth);
    const PreparedNode* first = nullptr;
    if (&synth == engine.rootGroup().get() || &synth == engine.mainGroup().get()) {
        node.kind = NodeTreeSnapshot::Node::Kind::group();
        node.displayName = &synth == engine.rootGroup().get() ? "rootGroup" : "mainGroup";
        first = static_cast<const Group&>(synth).head();
    } else if (typeid(synth) == typeid(Group)) {
        node.kind = NodeTreeSnapshot::Node::Kind::group();
        node.displayName = groupName("Group", static_cast<const Group&>(synth).label());
        first = static_cast<const Group&>(synth).head();
    } else if (typeid(synth) == typeid(ParallelGroup)) {
        node.kind = NodeTreeSnapshot::Node::Kind::parallelGroup();
        node.displayName = groupName("ParallelGroup", static_cast<const ParallelGroup&>(synth).label());
        first = static_cast<const ParallelGroup&>(synth).head();
    } else {
        node.kind = NodeTreeSnapshot::Node::Kind::synth(NodeTreeMirror::className(synth));
        node.displayName = NodeTreeMirror::className(synth);
    }
    for (const PreparedNode* child = first; child; child = child->next.get())
        node.children.push_back(treeNode(engine, *child->synth));
    return node;
}

NodeTreeSnapshot treeSnapshot(const SynthesisEngine& engine) {
    return NodeTreeSnapshot{treeNode(engine, *engine.rootGroup())};
}

/// The mirror shows what the engine's lists hold.
::testing::AssertionResult mirrorMatchesTree(SynthesisEngine& engine) {
    if (engine.nodeTreeMirror().snapshot() == treeSnapshot(engine)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the mirror's snapshot differs from the engine's tree";
}

float bus0(SynthesisEngine& engine) {
    return busSamples(engine, 0)[0];
}

EngineAddError::Kind refusal(SynthesisEngine& engine, std::shared_ptr<Synthesizer> synth,
                             NodePosition position) {
    try {
        engine.add(std::move(synth), std::move(position));
    } catch (const EngineAddError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the add was accepted";
    return EngineAddError::Kind::pendingQueueFull;
}

/// g holding h holding s (0.25 on bus 0), in the main group.
struct Nested {
    explicit Nested(SynthesisEngine& engine) {
        engine.add(g);
        engine.add(h, NodePosition::head(g));
        engine.add(s, NodePosition::head(h));
        render(engine);
    }
    std::shared_ptr<Group> g = std::make_shared<Group>("g");
    std::shared_ptr<Group> h = std::make_shared<Group>("h");
    std::shared_ptr<ClosureSynthesizer> s = constant(0.25);
};

/// The same, moved once: removed from the tree, then added again.
struct MovedGroup : Nested {
    explicit MovedGroup(SynthesisEngine& engine)
        : Nested(engine) {
        EXPECT_TRUE(engine.remove(g));
        render(engine);
        EXPECT_FLOAT_EQ(bus0(engine), 0.0f);
        engine.add(g);
        render(engine);
    }
};

struct MainThread {
    MainThread() { setCurrentMainExecutor(executor); }
    ~MainThread() { setCurrentMainExecutor(nullptr); }
    std::shared_ptr<ManualMainExecutor> executor = std::make_shared<ManualMainExecutor>();
};

} // namespace

TEST(NodeTreeMoves, AMovedGroupKeepsItsMembersInTheMirrorAndTakesAddsIntoThem) {
    auto engine = makeEngine();
    engine->start();
    MovedGroup moved(*engine);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(engine->groupCount(), 2);

    // Into the inner group, and after its member: both land inside the moved group, in the mirror too.
    auto inner = constant(0.5);
    engine->add(inner, NodePosition::head(moved.h));
    auto x = std::make_shared<Group>("x");
    engine->add(x, NodePosition::after(moved.s));
    render(*engine);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    EXPECT_EQ(moved.h->count(), 3);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.75f);
    EXPECT_EQ(engine->synthesizerCount(), 2);
    EXPECT_EQ(engine->groupCount(), 3);

    // Out of the tree with g, x takes nothing; back with g, it does again.
    EXPECT_TRUE(engine->remove(moved.g));
    render(*engine);
    EXPECT_EQ(refusal(*engine, constant(1.0), NodePosition::head(x)), EngineAddError::Kind::groupNotInEngine);
    EXPECT_EQ(refusal(*engine, constant(1.0), NodePosition::tail(moved.h)),
              EngineAddError::Kind::groupNotInEngine);
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    engine->add(moved.g, NodePosition::tail(engine->mainGroup()));
    render(*engine);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    EXPECT_FLOAT_EQ(bus0(*engine), 0.75f);
    engine->add(constant(0.125), NodePosition::head(x));
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.875f);
    EXPECT_EQ(engine->synthesizerCount(), 3);
    EXPECT_EQ(engine->groupCount(), 3);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
}

TEST(NodeTreeMoves, ReleasingAMovedGroupEndsItsMembersAndFreesIt) {
    MainThread main;
    auto engine = makeEngine();
    engine->start();
    MovedGroup moved(*engine);
    std::weak_ptr<Group> weak = moved.g;
    moved.g->release(*engine);
    // The members have no gate and are freed at once; each group goes once its list is empty, by the poll
    // that hands the free to this thread.
    EXPECT_TRUE(main.executor->runUntil(
        [&] {
            render(*engine);
            return engine->groupCount() == 0 && engine->synthesizerCount() == 0;
        },
        10000ms));
    EXPECT_FLOAT_EQ(bus0(*engine), 0.0f);
    EXPECT_EQ(moved.h->count(), 0);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    EXPECT_EQ(moved.s->_engineBinding(), 0u);
    moved.g.reset();
    EXPECT_TRUE(main.executor->runUntil(
        [&] {
            engine->drainFreeQueue();
            return weak.expired();
        },
        10000ms));
}

TEST(NodeTreeMoves, AFreedMovedGroupsMembersCanBeAddedAgainAndSoundOnce) {
    auto engine = makeEngine();
    engine->start();
    MovedGroup moved(*engine);
    moved.g->free(*engine);
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_NO_THROW(engine->add(moved.s));
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
    // The inner group was emptied with g: added on its own, it brings nothing back.
    engine->add(moved.h);
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
    EXPECT_EQ(moved.h->count(), 0);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
}

TEST(NodeTreeMoves, RemovingAMemberOfARemovedGroupReachesIt) {
    auto engine = makeEngine();
    engine->start();
    auto g = std::make_shared<Group>();
    auto h = std::make_shared<Group>();
    auto s = constant(0.25);
    auto t = constant(0.5);
    engine->add(g);
    engine->add(s, NodePosition::head(g));
    engine->add(h, NodePosition::tail(g));
    engine->add(t, NodePosition::head(h));
    render(*engine);
    EXPECT_TRUE(engine->remove(g));
    render(*engine);
    // A synthesizer and a group below the removed group: both leave its list now.
    EXPECT_TRUE(engine->remove(s));
    EXPECT_TRUE(engine->remove(h));
    render(*engine);
    EXPECT_EQ(g->count(), 0);
    engine->add(g);
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 1);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    // The removed synthesizer is added once and sounds once; the removed group returns with its member.
    engine->add(s);
    engine->add(h, NodePosition::tail(g));
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.75f);
    EXPECT_EQ(engine->synthesizerCount(), 2);
    EXPECT_EQ(engine->groupCount(), 2);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
}

// The one request that frees many nodes reaches those below a removed group as a removal does: freed now,
// they do not come back with the group.
TEST(NodeTreeMoves, FreeingManyNodesReachesThoseBelowARemovedGroup) {
    auto engine = makeEngine();
    engine->start();
    auto g = std::make_shared<Group>();
    auto h = std::make_shared<Group>();
    auto s = constant(0.25);
    auto t = constant(0.5);
    auto u = constant(0.125);
    engine->add(g);
    engine->add(s, NodePosition::head(g));
    engine->add(h, NodePosition::tail(g));
    engine->add(t, NodePosition::head(h));
    engine->add(u);
    render(*engine);
    EXPECT_TRUE(engine->remove(g));
    render(*engine);
    EXPECT_TRUE(engine->_enqueueNodesFree({s, h, u}, engine->currentTime()));
    render(*engine);
    EXPECT_EQ(g->count(), 0);
    engine->add(g);
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 1);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    // Freed, each may be added again, and sounds once.
    engine->add(s, NodePosition::head(g));
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
}

TEST(NodeTreeMoves, AnObjectTheEngineHoldsIsNotAddedTwiceAndNoGroupGoesBelowItself) {
    auto engine = makeEngine();
    engine->start();
    const Nested nested(*engine);
    const auto& [g, h, s] = std::tie(nested.g, nested.h, nested.s);
    using Kind = EngineAddError::Kind;
    // In the tree: below its own member, or a second time anywhere.
    EXPECT_EQ(refusal(*engine, g, NodePosition::head(h)), Kind::doubleAdd);
    EXPECT_EQ(refusal(*engine, h, NodePosition::head(engine->mainGroup())), Kind::doubleAdd);
    EXPECT_EQ(refusal(*engine, g, NodePosition::after(s)), Kind::doubleAdd);
    // Removed: its members are out of the tree with it, and so is a member of a member.
    EXPECT_TRUE(engine->remove(g));
    render(*engine);
    EXPECT_EQ(refusal(*engine, g, NodePosition::head(h)), Kind::groupNotInEngine);
    EXPECT_EQ(refusal(*engine, h, NodePosition::head(engine->mainGroup())), Kind::doubleAdd);
    EXPECT_EQ(refusal(*engine, s, NodePosition::head(engine->mainGroup())), Kind::doubleAdd);
    // After a member that is out of the tree falls back to the head of the main group.
    engine->add(g, NodePosition::after(s));
    render(*engine, 2);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(engine->groupCount(), 2);
}

TEST(NodeTreeMoves, TheAudioThreadDropsAnAddThatWouldPutAGroupBelowItself) {
    // Requests timed apart can still ask for it: h's removal is due later, so the mirror shows h taken out of
    // g while the tree still has it there.
    auto engine = makeEngine();
    engine->start();
    const Nested nested(*engine);
    const auto& [g, h] = std::tie(nested.g, nested.h);
    EXPECT_TRUE(engine->remove(h, engine->currentTime() + 10 * engine->blockSize()));
    engine->add(h);
    EXPECT_TRUE(engine->remove(g));
    engine->add(g, NodePosition::head(h)); // g still holds h in the tree
    render(*engine, 20);
    // h's removal from g has come due since: h sits in the main group with its member, and g nowhere.
    EXPECT_EQ(g->count(), 0);
    EXPECT_EQ(h->count(), 1);
    EXPECT_EQ(engine->groupCount(), 1);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
}

TEST(NodeTreeMoves, ARemovedGroupNobodyHoldsLetsItsMembersGo) {
    auto engine = makeEngine();
    engine->start();
    auto g = std::make_shared<Group>();
    auto s = constant(0.25);
    std::weak_ptr<Group> weak = g;
    engine->add(g);
    engine->add(s, NodePosition::head(g));
    render(*engine);
    EXPECT_TRUE(engine->remove(g));
    g.reset();
    render(*engine);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        engine->drainFreeQueue();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(weak.expired());
    EXPECT_NO_THROW(engine->add(s));
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.25f);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
}

TEST(NodeTreeMoves, StopEmptiesRemovedGroups) {
    auto engine = makeEngine();
    engine->start();
    auto g = std::make_shared<Group>();
    auto h = std::make_shared<Group>();
    auto s = constant(0.25);
    engine->add(g);
    engine->add(s, NodePosition::head(g));
    engine->add(h, NodePosition::head(engine->mainGroup()));
    engine->add(constant(0.5), NodePosition::head(h));
    render(*engine);
    EXPECT_TRUE(engine->remove(g));
    render(*engine);
    engine->stop();
    EXPECT_EQ(g->count(), 0);
    EXPECT_EQ(h->count(), 0);
    EXPECT_EQ(s->_engineBinding(), 0u);
    engine->start();
    engine->add(g);
    engine->add(h);
    render(*engine);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.0f);
    EXPECT_TRUE(mirrorMatchesTree(*engine));
}

TEST(NodeTreeMoves, TheBlocksApplyingMovesRemovalsAndFreesNeitherAllocateNorFree) {
    auto engine = makeEngine();
    engine->start();
    const Nested nested(*engine);
    const auto& [g, h, s] = std::tie(nested.g, nested.h, nested.s);
    auto parallel = std::make_shared<ParallelGroup>(*engine);
    parallel->add(constant(0.125));
    parallel->add(constant(0.125));
    engine->add(constant(0.5), NodePosition::tail(h));
    render(*engine);
    auto trapped = [&] {
        QuenmoorTest::AllocationTrapScope trap;
        render(*engine);
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
    };
    // A move, a removal below the removed group, and a parallel group counted with its children.
    EXPECT_TRUE(engine->remove(g));
    EXPECT_TRUE(engine->remove(s));
    engine->add(parallel, NodePosition::tail(engine->mainGroup()));
    trapped();
    engine->add(g);
    trapped();
    EXPECT_EQ(engine->synthesizerCount(), 3);
    EXPECT_FLOAT_EQ(bus0(*engine), 0.75f);
    // A free that empties the nested group as well, and the parallel group's removal.
    g->free(*engine);
    EXPECT_TRUE(engine->remove(parallel));
    trapped();
    EXPECT_EQ(h->count(), 0);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
}

namespace {

/// The tree as a user's requests shape it: every object's list, which object's list holds it, and which
/// groups were removed with their members. Adds, removals and frees at the current time, one per block.
class TreeModel {
public:
    enum class Kind { synth, group, parallel };
    struct Object {
        std::shared_ptr<Synthesizer> synth;
        Kind kind;
        double value = 0.0;
    };

    explicit TreeModel(SynthesisEngine& engine)
        : root_(engine.rootGroup().get())
        , main_(engine.mainGroup().get()) {
        lists_[root_] = {main_};
        lists_[main_] = {};
        parent_[main_] = root_;
    }

    bool held(const Synthesizer* synth) const { return parent_.contains(synth) || removed_.contains(synth); }
    bool inTree(const Synthesizer* synth) const {
        while (synth != root_) {
            auto found = parent_.find(synth);
            if (found == parent_.end()) return false;
            synth = found->second;
        }
        return true;
    }
    bool searchable(const Synthesizer* synth) const {
        if (!inTree(synth)) return false;
        for (const Synthesizer* at = synth; at != root_; at = parent_.at(at))
            if (at != synth && kinds_.contains(at) && kinds_.at(at) == Kind::parallel) return false;
        return true;
    }
    bool inParallel(const Synthesizer* synth) const {
        auto found = parent_.find(synth);
        return found != parent_.end() && kinds_.contains(found->second) &&
               kinds_.at(found->second) == Kind::parallel;
    }

    /// A parallel group's children, fixed when it is made.
    void setChildren(const Synthesizer* parallel, const std::vector<const Synthesizer*>& children) {
        lists_[parallel] = children;
    }

    void known(const Object& object) {
        kinds_[object.synth.get()] = object.kind;
        values_[object.synth.get()] = object.value;
        if (object.kind != Kind::synth && !lists_.contains(object.synth.get()))
            lists_[object.synth.get()] = {};
    }

    /// What the engine's add should do: nothing on refusal.
    std::optional<EngineAddError::Kind> add(const Synthesizer* synth, const NodePosition& position) {
        if (held(synth) && !removed_.contains(synth)) return EngineAddError::Kind::doubleAdd;
        const bool intoGroup =
            position.kind == NodePosition::Kind::head || position.kind == NodePosition::Kind::tail;
        if (intoGroup && !inTree(position.group.get())) return EngineAddError::Kind::groupNotInEngine;
        removed_.erase(synth);
        const Synthesizer* parent = main_;
        size_t index = 0;
        if (intoGroup) {
            parent = position.group.get();
            index = position.kind == NodePosition::Kind::head ? 0 : lists_[parent].size();
        } else if (searchable(position.synth.get())) {
            parent = parent_.at(position.synth.get());
            auto& list = lists_[parent];
            index = static_cast<size_t>(std::find(list.begin(), list.end(), position.synth.get()) -
                                        list.begin()) +
                    (position.kind == NodePosition::Kind::after ? 1 : 0);
        }
        lists_[parent].insert(lists_[parent].begin() + static_cast<std::ptrdiff_t>(index), synth);
        parent_[synth] = parent;
        if (kinds_.at(synth) == Kind::parallel)
            for (const Synthesizer* child : lists_[synth])
                parent_[child] = synth;
        return std::nullopt;
    }

    /// What the engine's remove should return.
    bool remove(const Synthesizer* synth) {
        if (inParallel(synth)) return false;
        if (!held(synth) || removed_.contains(synth)) return true;
        unlink(synth);
        if (kinds_.at(synth) == Kind::group)
            removed_.insert(synth);
        else
            forget(synth);
        return true;
    }

    void free(const Synthesizer* synth) {
        if (inParallel(synth) || !held(synth)) return;
        if (removed_.contains(synth))
            removed_.erase(synth);
        else
            unlink(synth);
        forget(synth);
    }

    int64_t synthesizers() const { return counted(Kind::synth); }
    int64_t groups() const { return counted(Kind::group) + counted(Kind::parallel); }
    double sum() const {
        double total = 0.0;
        for (const auto& [synth, kind] : kinds_)
            if (kind == Kind::synth && inTree(synth)) total += values_.at(synth);
        return total;
    }
    size_t listSize(const Synthesizer* group) const {
        auto found = lists_.find(group);
        return found == lists_.end() ? 0 : found->second.size();
    }
    NodeTreeSnapshot snapshot() const { return NodeTreeSnapshot{node(root_)}; }

private:
    void unlink(const Synthesizer* synth) {
        auto& list = lists_[parent_.at(synth)];
        list.erase(std::find(list.begin(), list.end(), synth));
        parent_.erase(synth);
    }
    /// Leaves the engine with everything below it; a group's list is emptied.
    void forget(const Synthesizer* synth) {
        auto found = lists_.find(synth);
        if (found == lists_.end()) return;
        if (kinds_.at(synth) == Kind::parallel) {
            // It keeps its children, which leave with it.
            for (const Synthesizer* child : found->second)
                parent_.erase(child);
            return;
        }
        std::vector<const Synthesizer*> members = std::move(found->second);
        found->second.clear();
        for (const Synthesizer* member : members) {
            parent_.erase(member);
            forget(member);
        }
    }
    int64_t counted(Kind wanted) const {
        int64_t count = 0;
        for (const auto& [synth, kind] : kinds_)
            if (kind == wanted && inTree(synth)) ++count;
        return count;
    }
    NodeTreeSnapshot::Node node(const Synthesizer* synth) const {
        NodeTreeSnapshot::Node result;
        result.id = identity(synth);
        if (synth == root_ || synth == main_) {
            result.kind = NodeTreeSnapshot::Node::Kind::group();
            result.displayName = synth == root_ ? "rootGroup" : "mainGroup";
        } else if (kinds_.at(synth) == Kind::group) {
            result.kind = NodeTreeSnapshot::Node::Kind::group();
            result.displayName = "Group";
        } else if (kinds_.at(synth) == Kind::parallel) {
            result.kind = NodeTreeSnapshot::Node::Kind::parallelGroup();
            result.displayName = "ParallelGroup";
        } else {
            result.kind = NodeTreeSnapshot::Node::Kind::synth("ClosureSynthesizer");
            result.displayName = "ClosureSynthesizer";
        }
        auto list = lists_.find(synth);
        if (list != lists_.end())
            for (const Synthesizer* child : list->second)
                result.children.push_back(node(child));
        return result;
    }

    const Synthesizer* root_;
    const Synthesizer* main_;
    std::map<const Synthesizer*, Kind> kinds_;
    std::map<const Synthesizer*, double> values_;
    std::map<const Synthesizer*, std::vector<const Synthesizer*>> lists_;
    std::map<const Synthesizer*, const Synthesizer*> parent_;
    std::set<const Synthesizer*> removed_;
};

struct WalkResult {
    int operations = 0;
    int refusals = 0;
    int moves = 0;
    int divergences = 0;
    int firstDivergence = -1;
};

/// Adds, moves, removals and frees of synthesizers, groups and parallel groups chosen at random among
/// everything made so far, one per block, each checked against the model after its block.
WalkResult randomWalk(uint32_t seed, int operations) {
    auto engine = makeEngine({.audioBuses = 4, .controlBuses = 4});
    engine->start();
    TreeModel model(*engine);
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % static_cast<uint32_t>(n)); };
    std::vector<TreeModel::Object> objects;
    std::vector<std::shared_ptr<Group>> groups;
    WalkResult result;

    auto makeSynth = [&] {
        const double value = static_cast<double>(1 + below(8)) / 64.0;
        TreeModel::Object object{constant(value), TreeModel::Kind::synth, value};
        model.known(object);
        objects.push_back(object);
        return object;
    };
    auto position = [&]() -> NodePosition {
        const size_t choice = below(6);
        if (choice == 0 || groups.empty()) return NodePosition::head(engine->mainGroup());
        if (choice <= 2) {
            const auto& group = groups[below(groups.size())];
            return choice == 1 ? NodePosition::head(group) : NodePosition::tail(group);
        }
        const auto& anchor = objects[below(objects.size())].synth;
        return choice == 3 ? NodePosition::before(anchor) : NodePosition::after(anchor);
    };
    auto add = [&](const TreeModel::Object& object) {
        const NodePosition where = position();
        const std::optional<EngineAddError::Kind> expected = model.add(object.synth.get(), where);
        std::optional<EngineAddError::Kind> refused;
        try {
            engine->add(object.synth, where);
        } catch (const EngineAddError& error) {
            refused = error.kind();
        }
        if (refused) ++result.refusals;
        return refused == expected;
    };
    auto check = [&] {
        const NodeTreeSnapshot tree = treeSnapshot(*engine);
        bool agrees = engine->nodeTreeMirror().snapshot() == tree && model.snapshot() == tree &&
                      engine->synthesizerCount() == model.synthesizers() &&
                      engine->groupCount() == model.groups() &&
                      static_cast<double>(bus0(*engine)) == model.sum();
        for (const auto& group : groups)
            agrees = agrees && group->count() == static_cast<int64_t>(model.listSize(group.get()));
        return agrees;
    };

    for (int step = 0; step < operations; ++step) {
        const size_t choice = below(20);
        bool agrees = true;
        if (objects.size() < 4 || choice < 6) {
            // Something new: mostly synthesizers, some groups, now and then a parallel group of synthesizers.
            if (choice == 5) {
                auto parallel = std::make_shared<ParallelGroup>(*engine);
                std::vector<const Synthesizer*> children;
                for (size_t child = 0, count = 1 + below(3); child < count; ++child) {
                    TreeModel::Object member = makeSynth();
                    parallel->add(member.synth);
                    children.push_back(member.synth.get());
                }
                TreeModel::Object object{parallel, TreeModel::Kind::parallel, 0.0};
                model.known(object);
                model.setChildren(parallel.get(), children);
                objects.push_back(object);
                agrees = add(object);
            } else if (choice < 2) {
                auto group = std::make_shared<Group>();
                groups.push_back(group);
                TreeModel::Object object{group, TreeModel::Kind::group, 0.0};
                model.known(object);
                objects.push_back(object);
                agrees = add(object);
            } else {
                agrees = add(makeSynth());
            }
        } else if (choice < 11) {
            // Again: a removed group's move, a freed group's or a removed synthesizer's return, or a refusal.
            const TreeModel::Object& object = objects[below(objects.size())];
            // A parallel group's node outlives its removal by a moment on the release worker: not added
            // again here.
            if (object.kind == TreeModel::Kind::parallel) continue;
            if (object.kind == TreeModel::Kind::group) ++result.moves;
            agrees = add(object);
        } else if (choice < 17) {
            const TreeModel::Object& object = objects[below(objects.size())];
            agrees = engine->remove(object.synth) == model.remove(object.synth.get());
        } else {
            if (groups.empty()) continue;
            const auto& group = groups[below(groups.size())];
            model.free(group.get());
            group->free(*engine);
        }
        render(*engine);
        ++result.operations;
        agrees = check() && agrees;
        if (!agrees) {
            if (result.firstDivergence < 0) result.firstDivergence = step;
            ++result.divergences;
        }
    }
    // Everything leaves, as the live session's kill-all empties the main group: the tree ends empty and
    // silent.
    engine->_enqueueGroupFree(engine->mainGroup(), nullptr, engine->currentTime());
    render(*engine);
    for (const auto& group : groups)
        group->free(*engine);
    render(*engine, 2);
    if (engine->synthesizerCount() != 0 || engine->groupCount() != 0 || bus0(*engine) != 0.0f) {
        ADD_FAILURE() << "left at the end: " << engine->synthesizerCount() << " synthesizers, "
                      << engine->groupCount() << " groups, " << bus0(*engine) << " on bus 0, "
                      << engine->mainGroup()->count() << " in the main group";
        ++result.divergences;
    }
    engine->stop();
    return result;
}

} // namespace

TEST(NodeTreeMoves, ASeededRandomWalkAgreesWithTheModelAfterEveryBlock) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const WalkResult walk = randomWalk(seed, 1500);
        EXPECT_EQ(walk.divergences, 0) << "seed " << seed << ", first at operation " << walk.firstDivergence;
        // The walk reaches what it is meant to try.
        EXPECT_GT(walk.moves, 50) << "seed " << seed;
        EXPECT_GT(walk.refusals, 50) << "seed " << seed;
        EXPECT_GT(walk.operations, 1200) << "seed " << seed;
    }
}
