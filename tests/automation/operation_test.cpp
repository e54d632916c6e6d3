/*
 * Checks the shared table of operations by key and the Operation record it stores. The fixture
 * empties the table around each of its tests, while the OperationTest cases build records directly
 * and leave it alone. Two plain coroutine functions serve as workflows that can be told apart by
 * their results, and run() drives one to its end, so a test can see which workflow a lookup gave
 * back.
 */
#include "automation/operation.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <type_traits>

namespace quenlo::automation {
namespace {

asio::awaitable<WorkflowResult> first_workflow(const WorkflowContext&, std::optional<nlohmann::ordered_json>) {
  WorkflowResult r;
  r.success = true;
  r.output = {{"which", "first"}};
  co_return r;
}

// Hands its params back as text in error, so a test can see what reached it and can tell an empty
// optional from a given value.
asio::awaitable<WorkflowResult> second_workflow(const WorkflowContext&, std::optional<nlohmann::ordered_json> p) {
  WorkflowResult r;
  r.success = false;
  r.error = p ? p->dump() : "no params";
  co_return r;
}

// co_spawn only queues the coroutine; io.run() drives it on this thread until no work is left. It
// has to come before fut.get(), which would otherwise block for good. An exception from the
// workflow is rethrown by get(). ctx is passed by reference and outlives the run.
WorkflowResult run(const Operation& op, std::optional<nlohmann::ordered_json> params = std::nullopt) {
  asio::io_context io;
  WorkflowContext ctx;
  auto fut = asio::co_spawn(io, op.workflow()(ctx, std::move(params)), asio::use_future);
  io.run();
  return fut.get();
}

// Clearing before a test matters because the first registration of a key wins, so a leftover entry
// would displace the test's own. Clearing afterwards leaves nothing behind for later tests.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_registry(); }
  void TearDown() override { clear_registry(); }
};

TEST_F(RegistryTest, FirstRegistrationWins) {
  Operation a("calendly_remove_user", first_workflow);
  // Differs from a in workflow and in schema, so even a partial overwrite would show in the checks
  // below.
  Operation b("calendly_remove_user", second_workflow, models::make_model("P", {}));
  register_operation(a);
  register_operation(b);
  const Operation& got = get_operation("calendly_remove_user");
  EXPECT_EQ(got, a);
  EXPECT_FALSE(got == b);
  EXPECT_EQ(got.input_params_schema(), nullptr);
  EXPECT_EQ(run(got).output["which"], "first");
  EXPECT_EQ(OPERATION_REGISTRY().size(), 1u);
}

TEST_F(RegistryTest, ClearEmptiesInPlaceAndAllowsReRegistration) {
  // Held across the clears: the table is emptied and not replaced, so this reference must still
  // name the same object at the end.
  auto& registry = OPERATION_REGISTRY();
  clear_registry();  // empty: nothing happens
  register_operation(Operation("calendly_remove_user", first_workflow));
  clear_registry();
  EXPECT_TRUE(registry.empty());
  register_operation(Operation("calendly_remove_user", second_workflow));
  EXPECT_FALSE(run(get_operation("calendly_remove_user")).success);
  EXPECT_EQ(&registry, &OPERATION_REGISTRY());
}

TEST_F(RegistryTest, LookupIsExactAndNotFoundNamesTheKey) {
  register_operation(Operation("calendly_remove_user", first_workflow));
  struct Case {
    std::string key;
    std::string message;
  };
  // Keys match exactly, without case folding or trimming. The message repeats the key as given,
  // hence two blanks after the colon in the second case.
  for (const Case& c : {Case{"Calendly_Remove_User", "Operation not found: Calendly_Remove_User"},
                        Case{" calendly_remove_user", "Operation not found:  calendly_remove_user"},
                        Case{"", "Operation not found: "}}) {
    try {
      get_operation(c.key);
      FAIL() << c.key;
    } catch (const OperationNotFound& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // It is a key-style error: catchable as out_of_range.
  EXPECT_THROW(get_operation("nope"), std::out_of_range);
}

TEST_F(RegistryTest, ReturnsTheRegisteredRecordItself) {
  Operation op("openai_get_users", first_workflow);
  register_operation(op);
  register_operation(Operation("openai_delete_user", first_workflow));
  // Compares addresses, not values: a lookup hands out the stored record and not a copy.
  EXPECT_EQ(&get_operation("openai_get_users"), &get_operation("openai_get_users"));
  EXPECT_NE(&get_operation("openai_get_users"), &get_operation("openai_delete_user"));
  EXPECT_EQ(OPERATION_REGISTRY().size(), 2u);
}

// Registration judges neither key nor workflow. An empty workflow is stored like any other and
// shows only when its boolean value is tested.
TEST_F(RegistryTest, UnusualKeysAndEmptyWorkflowsAreStoredUnchanged) {
  register_operation(Operation("", IWorkflow{}));
  register_operation(Operation("weird key!", first_workflow));
  EXPECT_EQ(get_operation("").operation_key(), "");
  EXPECT_FALSE(static_cast<bool>(get_operation("").workflow()));
  EXPECT_EQ(get_operation("weird key!").operation_key(), "weird key!");
}

TEST(OperationTest, RecordIsImmutableWithOptionalSchemas) {
  static_assert(!std::is_assignable_v<decltype(std::declval<const Operation&>().operation_key()), std::string>);
  Operation op("calendly_change_role", first_workflow);
  EXPECT_EQ(op.operation_key(), "calendly_change_role");
  EXPECT_EQ(op.input_params_schema(), nullptr);
  EXPECT_EQ(op.expected_output_schema(), nullptr);

  auto in = models::make_model("In", {models::required_field("email", models::Kind::Text)});
  auto out = models::make_model("Out", {});
  Operation full("calendly_change_role", first_workflow, in, out);
  EXPECT_EQ(full.input_params_schema(), in);
  EXPECT_EQ(full.expected_output_schema(), out);
  // The params lack the email that the In schema requires, yet the run succeeds: calling the
  // workflow directly does not apply the schema.
  EXPECT_EQ(run(full, nlohmann::ordered_json{{"a", 1}}).success, true);
}

TEST(OperationTest, EqualityComparesEveryField) {
  auto schema = models::make_model("In", {});
  Operation a("k", first_workflow, schema);
  Operation copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_EQ(a, Operation("k", first_workflow, schema));  // same plain function
  EXPECT_FALSE(a == Operation("k2", first_workflow, schema));
  EXPECT_FALSE(a == Operation("k", second_workflow, schema));
  // Schemas compare by identity, so a second model built from the same name and fields is a
  // different schema.
  EXPECT_FALSE(a == Operation("k", first_workflow, models::make_model("In", {})));
  EXPECT_FALSE(a == Operation("k", first_workflow));
  // Two separately made lambdas are two workflows.
  auto lam = [](const WorkflowContext&, std::optional<nlohmann::ordered_json>) -> asio::awaitable<WorkflowResult> {
    co_return WorkflowResult{};
  };
  // Both sides wrap the same lambda object, yet each wrapping counts as a workflow of its own.
  // Copying the record keeps that identity, as the last check shows, and a plain function equals
  // itself however often it is wrapped.
  EXPECT_FALSE(Operation("k", lam) == Operation("k", lam));
  Operation l("k", lam);
  EXPECT_EQ(l, Operation(l));
}

TEST(OperationTest, ParamsReachTheWorkflow) {
  Operation op("x_y", second_workflow);
  EXPECT_EQ(run(op, nlohmann::ordered_json{{"email", "a@b.c"}}).error, R"({"email":"a@b.c"})");
  EXPECT_EQ(run(op).error, "no params");
}

}  // namespace
}  // namespace quenlo::automation
