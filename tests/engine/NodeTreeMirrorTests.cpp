/*
 * Checks the picture of the node tree that the engine keeps for observers: its names, kinds and
 * order, where an add lands, and when a change is announced. Requests go to the engine and the
 * mirror is read straight afterwards, mostly with no engine started and no block rendered, so the
 * expectations follow what was requested, not what a block has applied. Only the stop test starts
 * the engine and renders.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;
using namespace EngineTest;
using Kind = NodeTreeSnapshot::Node::Kind;

namespace {
// Adds nothing to its base; it gives the mirror a class name to show, which appears without its
// namespace.
class Pad : public SynthesizerBase {};

// Direct children only, in list order; deeper levels need a call on the child's node.
std::vector<std::string> names(const NodeTreeSnapshot::Node& node) {
    std::vector<std::string> result;
    for (const auto& child : node.children)
        result.push_back(child.displayName);
    return result;
}

// Relies on the main group being the root's first child. The reference points into the mirror's
// snapshot, so look it up again after a change instead of keeping it.
const NodeTreeSnapshot::Node& mainNode(SynthesisEngine& engine) {
    return engine.nodeTreeMirror().snapshot().root.children.front();
}
} // namespace

TEST(NodeTreeMirror, FreshMirrorIsRootHoldingMain) {
    auto engine = makeEngine();
    const NodeTreeSnapshot& snapshot = engine->nodeTreeMirror().snapshot();
    EXPECT_EQ(snapshot.root.displayName, "rootGroup");
    EXPECT_EQ(snapshot.root.kind, Kind::group());
    // Asserted, not just expected, because the next lines index the child.
    ASSERT_EQ(snapshot.root.children.size(), 1u);
    EXPECT_EQ(snapshot.root.children[0].displayName, "mainGroup");
    EXPECT_EQ(snapshot.root.children[0].kind, Kind::group());
    EXPECT_TRUE(snapshot.root.children[0].children.empty());
}

TEST(NodeTreeMirror, ShowsRequestsWithNamesKindsAndOrder) {
    auto engine = makeEngine();
    auto pads = std::make_shared<Group>("pads");
    auto parallel = std::make_shared<ParallelGroup>(*engine);
    // Both children join before the parallel group enters the engine, and must appear together
    // with it.
    parallel->add(constant(1.0));
    parallel->add(std::make_shared<Pad>());
    engine->add(std::make_shared<Pad>());
    engine->add(constant(1.0));
    engine->add(std::make_shared<Group>());
    engine->add(pads);
    engine->add(parallel);
    // An add without a position goes to the head of the main group, so this list is the reverse of
    // the requests. A label is shown in quotes after the class name.
    EXPECT_EQ(names(mainNode(*engine)), (std::vector<std::string>{"ParallelGroup", "Group (\"pads\")",
                                                                  "Group", "ClosureSynthesizer", "Pad"}));
    // Index 0 because the parallel group was added last. Its own children keep the order in which
    // they were added.
    const auto& parallelNode = mainNode(*engine).children[0];
    EXPECT_EQ(parallelNode.kind, Kind::parallelGroup());
    EXPECT_EQ(names(parallelNode), (std::vector<std::string>{"ClosureSynthesizer", "Pad"}));
    EXPECT_EQ(parallelNode.children[1].kind, Kind::synth("Pad"));
}

TEST(NodeTreeMirror, UnresolvablePositionsFallBackToTheHeadOfMain) {
    auto engine = makeEngine();
    auto group = std::make_shared<Group>();
    auto member = std::make_shared<Pad>();
    engine->add(constant(1.0));
    engine->add(group);
    engine->add(member, NodePosition::head(group));
    engine->remove(group);
    // The removed group took its member along, so only the constant is left.
    EXPECT_EQ(mainNode(*engine).children.size(), 1u);
    auto late = std::make_shared<Pad>();
    engine->add(late, NodePosition::after(member)); // its group is gone from the mirror
    EXPECT_EQ(names(mainNode(*engine)), (std::vector<std::string>{"Pad", "ClosureSynthesizer"}));
    // This anchor is in the tree, so the position resolves: the constant lands just before the Pad
    // at the head, and the next Pad goes to the very end.
    engine->add(constant(2.0), NodePosition::before(late));
    engine->add(std::make_shared<Pad>(), NodePosition::tail(engine->mainGroup()));
    EXPECT_EQ(names(mainNode(*engine)),
              (std::vector<std::string>{"ClosureSynthesizer", "Pad", "ClosureSynthesizer", "Pad"}));
}

TEST(NodeTreeMirror, PublishesOnlyWhenTheVisibleTreeChanged) {
    auto engine = makeEngine();
    NodeTreeMirror& mirror = engine->nodeTreeMirror();
    int notifications = 0;
    auto subscription = mirror.snapshotChanged().subscribe([&] { ++notifications; });
    auto synth = constant(1.0);
    engine->add(synth);
    EXPECT_EQ(notifications, 1);
    // Publishing a snapshot equal to the current one must stay silent; the comparison is of
    // content, not of calls.
    mirror.publish(mirror.snapshot());
    EXPECT_EQ(notifications, 1);
    // A new object each time, so this one is unknown to the mirror and its removal changes nothing
    // visible.
    mirror.removeNode(*constant(1.0)); // never mirrored
    EXPECT_EQ(notifications, 1);
    engine->remove(synth);
    EXPECT_EQ(notifications, 2);
}

TEST(NodeTreeMirror, ChangesNobodyHeardAreInTheNextSnapshotAndTheNextChangeIsHeard) {
    // Unobserved changes leave the snapshot to be made when asked for; a subscriber that comes later hears
    // the next change and sees every one before it.
    auto engine = makeEngine();
    NodeTreeMirror& mirror = engine->nodeTreeMirror();
    auto first = constant(1.0);
    engine->add(first);
    engine->add(std::make_shared<Pad>());
    engine->add(std::make_shared<Group>("later"));
    int notifications = 0;
    auto subscription = mirror.snapshotChanged().subscribe([&] { ++notifications; });
    engine->add(std::make_shared<Pad>(), NodePosition::tail(engine->mainGroup()));
    // Four adds were made, but only the last came after the subscription.
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(names(mainNode(*engine)),
              (std::vector<std::string>{"Group (\"later\")", "Pad", "ClosureSynthesizer", "Pad"}));
    subscription.unsubscribe();
    // Nobody listens any more, so the count stays at 1, yet the snapshot read below must already
    // lack the removed synthesizer.
    engine->remove(first);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(names(mainNode(*engine)), (std::vector<std::string>{"Group (\"later\")", "Pad", "Pad"}));
}

TEST(NodeTreeMirror, StopResetsTheMirror) {
    auto engine = makeEngine();
    engine->start();
    engine->add(constant(1.0));
    // Lets a block take up the add first, so stop has a playing synthesizer to clear, with no
    // removal requested for it.
    render(*engine);
    engine->stop();
    EXPECT_TRUE(mainNode(*engine).children.empty());
}
