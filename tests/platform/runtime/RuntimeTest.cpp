/*
 * Exercises an Objective-C style runtime written in C++: classes are built with ClassBuilder or as
 * class pairs, instances are created from them, and calls go through send, which checks the C++
 * signature against the implementation found. The tests then change method tables, protocols,
 * ivars and associated objects and look at what the next call gets, also from other threads.
 * Registered classes stay in one process-wide table, so the tests use class names of their own,
 * and the shared Shape classes are built once behind static locals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Dealloc.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

using namespace objc;

namespace {

// A host-like C++ class whose public calls go through the runtime.
class Shape : public Object {
public:
    // createInstance passes in the runtime class, which may be a subclass such as RTSquare; the
    // C++ type stays Shape.
    explicit Shape(Class cls) : Object(cls) {}
    int64_t sides = 0;
    // Goes through the method table rather than straight to C++ code, so a subclass or a replaced
    // method changes what this call returns.
    std::string label() { return send<std::string>(this, "label"); }
};

// The lambdas' parameter and return types become the signatures that send checks. Registration
// happens on the first call only, since the name can be taken just once.
Class shapeClass() {
    static Class cls =
        ClassBuilder("RTShape", "NSObject")
            .instancesAre<Shape>()
            .method("label", [](Shape* self) { return "shape/" + std::to_string(self->sides); })
            .method("area:", [](Shape*, double scale) { return 2.0 * scale; })
            .method("rename:to:", [](Object*, const std::string& a, int64_t n) { return a + std::to_string(n); })
            .classMethod("kind", [](Class self) { return "kind of " + class_getName(self); })
            .registerClass();
    return cls;
}

// Calling shapeClass() here makes sure that the superclass is registered before its subclass.
Class squareClass() {
    static Class cls = ClassBuilder("RTSquare", shapeClass())
                           .method("area:",
                                   [](Shape* self, double scale) {
                                       // The class named is the one that owns this method, not the
                                       // receiver's class. Lookup starts above it, so an instance
                                       // of a further subclass would still reach RTShape's method
                                       // instead of coming back here.
                                       return sendSuper<double>(objc_getClass("RTSquare"), self, "area:", scale) + 1.0;
                                   })
                           .registerClass();
    return cls;
}

TEST(Runtime, DispatchFollowsTheClassChainOnBothSides) {
    auto square = createInstance<Shape>(squareClass());
    ASSERT_TRUE(square);
    square->sides = 4;
    EXPECT_EQ(square->label(), "shape/4");                                      // inherited instance method
    // RTShape gives 2.0 * 3.0 = 6 and the override adds 1.
    EXPECT_DOUBLE_EQ(send<double>(square, "area:", 3.0), 7.0);                  // own method calling super
    EXPECT_EQ(send<std::string>(squareClass(), "kind"), "kind of RTSquare");    // inherited class method
    EXPECT_EQ(send<std::string>(square, "rename:to:", "x", int64_t{5}), "x5");  // literal reaches std::string
    EXPECT_EQ(send<Class>(square, "class"), squareClass());
    EXPECT_TRUE(send<bool>(square, "isKindOfClass:", shapeClass()));
    // Class methods live on the metaclass, and metaclasses form a chain parallel to the classes.
    // That is how RTSquare finds "kind", which was defined on RTShape.
    EXPECT_EQ(object_getClass(squareClass()), objc_getMetaClass("RTSquare"));
    EXPECT_TRUE(class_isMetaClass(object_getClass(squareClass())));
    EXPECT_EQ(class_getSuperclass(object_getClass(squareClass())), object_getClass(shapeClass()));
    EXPECT_EQ(objc_getClass("RTSquare"), squareClass());
    EXPECT_EQ(objc_getClass("RTNoSuchClass"), nullptr);
}

// A call whose C++ types differ from the implementation's must throw before the implementation
// runs, since running it with the wrong signature would be undefined behaviour.
TEST(Runtime, WrongCallsAreClearErrors) {
    auto shape = createInstance<Shape>(shapeClass());
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* fragment;
    };
    // Nothing is converted to fit: 3 is an int, so "area:", which takes a double, refuses it. The
    // fragments also check that the message names the method, with - for the instance side and +
    // for the class side.
    const Case cases[] = {
        {"return type", [&] { send<int>(shape, "label"); }, "is implemented as std::string ()"},
        {"argument type", [&] { send<double>(shape, "area:", 3); }, "but was called as double (int)"},
        {"argument count", [&] { send<double>(shape, "area:"); }, "-[RTShape area:]"},
        {"class side", [&] { send<int>(shapeClass(), "kind"); }, "+[RTShape kind]"},
    };
    for (const auto& c : cases) {
        // The test catches the error itself because it needs the text; an exception of another
        // type would leave the loop and fail the test.
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const SignatureMismatch& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_THROW(send(shape, "noSuchMethod"), UnrecognizedSelector);
    EXPECT_THROW(send(shape, static_cast<SEL>(nullptr)), UnrecognizedSelector);
    EXPECT_EQ(send<std::string>(shape, selector<"label">()), "shape/0");

    // A receiver of the wrong C++ type never reaches the implementation.
    auto plain = class_createInstance(objc_getClass("NSObject"));
    // This adds the method to NSObject itself, so both plain and shape inherit it. The lambda
    // wants a Shape, though: plain is refused, and shape answers its sides, 0.
    class_addMethod(objc_getClass("NSObject"), sel_registerName("rtShapeOnly"),
                    imp([](Shape* self) { return self->sides; }), "q@:");
    EXPECT_THROW(send<int64_t>(plain, "rtShapeOnly"), SignatureMismatch);
    EXPECT_EQ(send<int64_t>(shape, "rtShapeOnly"), 0);

    // Messaging nil answers a zero value.
    EXPECT_EQ(send<std::string>(static_cast<Object*>(nullptr), "label"), "");
}

// Both classes matter here: obj is an RTSwapSub, but "greet" belongs to RTSwapBase, so changes to
// the base must show through the subclass.
TEST(Runtime, AddReplaceAndExchangeChangeWhatEveryCallerGets) {
    Class base = ClassBuilder("RTSwapBase", "NSObject")
                     .method("greet", [](Object*) -> std::string { return "base"; })
                     .registerClass();
    Class sub = ClassBuilder("RTSwapSub", base).registerClass();
    auto obj = class_createInstance(sub);

    SEL greet = sel_registerName("greet"), other = sel_registerName("otherGreet");
    // Adding fails when the class itself already has the method and leaves the old one in place;
    // class_replaceMethod is the call that overwrites.
    EXPECT_FALSE(class_addMethod(base, greet, imp([](Object*) -> std::string { return "dup"; }), "@@:"));
    EXPECT_TRUE(class_addMethod(sub, other, imp([](Object*) -> std::string { return "other"; }), "@@:"));
    EXPECT_EQ(class_getOwnMethod(sub, greet), nullptr);
    EXPECT_EQ(class_getInstanceMethod(sub, greet), class_getOwnMethod(base, greet));

    // The lookup on sub returns the base's own Method, so the exchange changes RTSwapBase for all
    // its instances, not just for this subclass.
    method_exchangeImplementations(class_getOwnMethod(sub, other), class_getInstanceMethod(sub, greet));
    EXPECT_EQ(send<std::string>(obj, "greet"), "other");
    EXPECT_EQ(send<std::string>(obj, "otherGreet"), "base");

    // After the exchange, the base's "greet" holds the implementation that was added as
    // "otherGreet"; replacing hands that one back.
    IMP before = class_getMethodImplementation(base, greet);
    IMP replaced = class_replaceMethod(base, greet, imp([](Object*) -> std::string { return "new"; }), "@@:");
    EXPECT_EQ(replaced, before);
    EXPECT_EQ(send<std::string>(obj, "greet"), "new");
    // With no such method on the class, replacing acts as adding and returns null, as there was no
    // earlier implementation.
    EXPECT_EQ(class_replaceMethod(sub, sel_registerName("fresh"), imp([](Object*) { return 1; }), "i@:"), nullptr);
    EXPECT_EQ(send<int>(obj, "fresh"), 1);

    std::vector<std::string> names;
    for (Method m : class_copyMethodList(sub)) names.push_back(sel_getName(method_getName(m)));
    // Only the subclass's own methods are listed, in the order they were added. "greet" is absent
    // because the exchange swapped implementations and moved no method between the classes.
    EXPECT_EQ(names, (std::vector<std::string>{"otherGreet", "fresh"}));
}

TEST(Runtime, ProtocolsKeepTheirMethodDescriptionsAndOrder) {
    Class cls = ClassBuilder("RTProvider", "NSObject")
                    .method("doIt:", [](Object*, int64_t n) { return n > 0; })
                    .classMethod("make", [](Class) {})
                    .protocol("RTProvider_P1", {"-doIt:", "+make"})
                    .protocol("RTProvider_P2", {"-missing"}, /*required=*/true)
                    .registerClass();
    ASSERT_TRUE(cls);
    Protocol* p1 = objc_getProtocol("RTProvider_P1");
    Protocol* p2 = objc_getProtocol("RTProvider_P2");
    ASSERT_TRUE(p1 && p2);

    auto list = objc_copyProtocolList();
    auto at = [&](Protocol* p) { return std::find(list.begin(), list.end(), p) - list.begin(); };
    // The protocol list keeps the order in which the protocols were declared.
    EXPECT_LT(at(p1), at(p2));

    // The two flags are "required" and "instance", in that order, so false, true asks for the
    // optional instance methods.
    auto instanceOptional = protocol_copyMethodDescriptionList(p1, false, true);
    ASSERT_EQ(instanceOptional.size(), 1u);
    EXPECT_EQ(sel_getName(instanceOptional[0].name), "doIt:");
    // The encoding comes from the lambda: B for the bool result, @ for the receiver, : for the
    // selector and q for the int64_t argument.
    EXPECT_EQ(instanceOptional[0].types, "B@:q");
    EXPECT_EQ(protocol_copyMethodDescriptionList(p1, false, false).size(), 1u);
    EXPECT_TRUE(protocol_copyMethodDescriptionList(p1, true, true).empty());
    EXPECT_EQ(protocol_copyMethodDescriptionList(p2, true, true).size(), 1u);
    EXPECT_TRUE(class_conformsToProtocol(cls, p2));

    // A registered protocol no longer changes; a taken protocol name is a programming error.
    protocol_addMethodDescription(p1, sel_registerName("late"), "v@:", false, true);
    EXPECT_EQ(protocol_copyMethodDescriptionList(p1, false, true).size(), 1u);
    EXPECT_THROW(ClassBuilder("RTProvider2", "NSObject").protocol("RTProvider_P1", {}).registerClass(), RuntimeError);
}

// A class pair is open for ivars only between allocation and registration, so the order of the
// steps here is part of the test.
TEST(Runtime, ClassPairsLayOutTypedIvars) {
    Class base = ClassBuilder("RTIvarBase", "NSObject").ivar<int32_t>("flag").registerClass();
    Class cls = objc_allocateClassPair(base, "RTIvarSub");
    ASSERT_TRUE(cls);
    EXPECT_EQ(objc_allocateClassPair(base, "RTIvarSub"), nullptr);  // name taken, even unregistered
    EXPECT_EQ(objc_getClass("RTIvarSub"), nullptr);                 // not registered yet
    EXPECT_TRUE(class_addIvar(cls, "count", 8, 8, "q", IvarType::of<int64_t>()));
    // The size passed in sets the layout: "title" takes 8 bytes at offset 24, which makes the
    // instance 32 bytes, whatever the size of a std::string is.
    EXPECT_TRUE(class_addIvar(cls, "title", 8, 8, "@", IvarType::of<std::string>()));
    EXPECT_FALSE(class_addIvar(cls, "flag", 4, 4, "i", IvarType::of<int32_t>()));  // inherited name
    objc_registerClassPair(cls);
    EXPECT_FALSE(class_addIvar(cls, "late", 4, 4, "i", IvarType::of<int32_t>()));

    auto ivars = class_copyIvarList(cls);
    ASSERT_EQ(ivars.size(), 2u);
    // The first 8 bytes come before any ivar. "flag" fills 8 to 12, and "count" needs 8-byte
    // alignment, so it moves up from 12 to 16.
    EXPECT_EQ(ivar_getOffset(class_getInstanceVariable(cls, "flag")), 8);
    EXPECT_EQ(ivar_getOffset(ivars[0]), 16);  // aligned after the 4-byte flag
    EXPECT_EQ(ivar_getOffset(ivars[1]), 24);
    EXPECT_EQ(class_getInstanceSize(cls), 32u);

    auto obj = class_createInstance(cls);
    object_ivar<int64_t>(obj.get(), "count") = 7;
    object_ivar<std::string>(obj.get(), "title") = "t";
    object_ivar<int32_t>(obj.get(), "flag") = 1;
    EXPECT_EQ(object_ivar<int64_t>(obj.get(), "count"), 7);
    EXPECT_EQ(object_ivar<std::string>(obj.get(), "title"), "t");
    // Access checks the type the ivar was declared with. A wrong type and an unknown name raise
    // the same error, so no caller gets a reference into the wrong storage.
    EXPECT_THROW(object_ivar<int32_t>(obj.get(), "count"), SignatureMismatch);
    EXPECT_THROW(object_ivar<int32_t>(obj.get(), "none"), SignatureMismatch);

    size_t size = 0, alignment = 0;
    EXPECT_TRUE(getSizeAndAlignment("d", &size, &alignment));
    EXPECT_EQ(size, 8u);
    // The leading r is the const qualifier; it is skipped, and the size is that of the char behind
    // it. A struct encoding is refused rather than measured.
    EXPECT_TRUE(getSizeAndAlignment("rc", &size, &alignment));
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(getSizeAndAlignment("{CGRect=dddd}", &size, &alignment));
}

// The pair is never told its C++ type. It takes Shape from its superclass, so
// createInstance<Shape> can build it and label() finds the inherited method.
TEST(Runtime, RuntimeSubclassesOfCppClassesAreThatType) {
    Class sub = objc_allocateClassPair(shapeClass(), "RTShapeChild");
    objc_registerClassPair(sub);
    auto obj = createInstance<Shape>(sub);
    ASSERT_TRUE(obj);
    obj->sides = 3;
    EXPECT_EQ(obj->label(), "shape/3");
}

// A thread keeps what respondsToSelector found: taking a method away, on this thread or another,
// must still turn the next answer, on both class sides and for subclasses.
TEST(Runtime, RespondsToSelectorFollowsMethodsTakenAwayAndAdded) {
    Class base = ClassBuilder("RTRespondsBase", "NSObject")
                     .method("answer", [](Object*) { return 1; })
                     .classMethod("make", [](Class) { return 2; })
                     .registerClass();
    Class sub = ClassBuilder("RTRespondsSub", base).registerClass();
    auto obj = class_createInstance(sub);
    SEL answer = sel_registerName("answer"), make = sel_registerName("make");

    for (int round = 0; round < 2; ++round) {  // the second round is answered from what was kept
        EXPECT_TRUE(respondsToSelector(obj, "answer"));
        EXPECT_TRUE(class_respondsToSelector(base, answer));
        // With a class as the receiver, the question is about class methods, here one inherited
        // from the base.
        EXPECT_TRUE(respondsToSelector(sub, "make"));
        EXPECT_FALSE(respondsToSelector(sub, "answer"));  // an instance method is not a class method
    }
    EXPECT_EQ(send<int>(obj, "answer"), 1);

    EXPECT_TRUE(class_removeMethod(base, answer));
    EXPECT_FALSE(respondsToSelector(obj, "answer"));
    EXPECT_FALSE(class_respondsToSelector(base, answer));
    EXPECT_THROW(send<int>(obj, "answer"), UnrecognizedSelector);

    // The class method is removed through the metaclass and on another thread, while this thread
    // has already kept a "yes" for it. The join makes sure that the removal is done before the
    // next question.
    std::thread([&] { EXPECT_TRUE(class_removeMethod(object_getClass(base), make)); }).join();
    EXPECT_FALSE(respondsToSelector(sub, "make"));

    // The method comes back on the subclass only, so obj answers again while the base still does
    // not.
    EXPECT_TRUE(class_addMethod(sub, answer, imp([](Object*) { return 3; }), "i@:"));
    EXPECT_TRUE(respondsToSelector(obj, "answer"));
    EXPECT_FALSE(class_respondsToSelector(base, answer));
    EXPECT_EQ(send<int>(obj, "answer"), 3);
    EXPECT_FALSE(class_respondsToSelector(nullptr, answer));
}

// Values are filed under an object and the address of a key, so the key's own value plays no part.
TEST(Runtime, AssociatedObjectsArePerObjectAndThreadSafe) {
    auto a = class_createInstance(objc_getClass("NSObject"));
    auto b = class_createInstance(objc_getClass("NSObject"));
    static const char key = 0;
    auto shared = std::make_shared<int>(5);
    objc_setAssociatedObject(a.get(), &key, shared);
    EXPECT_EQ(*associatedValue<std::shared_ptr<int>>(a.get(), &key).value(), 5);
    EXPECT_FALSE(objc_getAssociatedObject(b.get(), &key).has_value());
    // Asking for a type other than the stored one gives no value rather than an error.
    EXPECT_FALSE(associatedValue<int>(a.get(), &key).has_value());  // another type
    // Storing an empty std::any removes the association.
    objc_setAssociatedObject(a.get(), &key, std::any());
    EXPECT_FALSE(objc_getAssociatedObject(a.get(), &key).has_value());

    objc_setAssociatedObject(a.get(), &key, shared);
    // The association holds the second reference. Freeing the object must drop it, which brings
    // the count from 2 back to 1.
    a.reset();
    EXPECT_EQ(shared.use_count(), 1);  // released with its object

    std::vector<std::thread> threads;
    // All four elements are equal, but their addresses differ, so they are four separate keys.
    static const char keys[4] = {};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes and reads its own key on the same object. A thread must read back
            // just what it wrote, while the others keep changing that object's other entries.
            for (int i = 0; i < 2000; ++i) {
                objc_setAssociatedObject(b.get(), &keys[t], i);
                ASSERT_EQ(associatedValue<int>(b.get(), &keys[t]).value(), i);
            }
        });
    for (auto& th : threads) th.join();
}

TEST(Runtime, DispatchStaysSafeWhileAnotherThreadExchanges) {
    Class cls = ClassBuilder("RTRace", "NSObject")
                    .method("a", [](Object*) { return 1; })
                    .method("b", [](Object*) { return 2; })
                    .registerClass();
    auto obj = class_createInstance(cls);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // While the exchanges run, either answer is right; what must not happen is a torn
                // or freed implementation.
                int v = send<int>(obj, "a");
                ASSERT_TRUE(v == 1 || v == 2);
            }
        });
    Method a = class_getOwnMethod(cls, sel_registerName("a")), b = class_getOwnMethod(cls, sel_registerName("b"));
    // The count is odd on purpose: an even number of exchanges would end where it began, while
    // 5001 leaves "a" with the implementation that returns 2.
    for (int i = 0; i < 5001; ++i) method_exchangeImplementations(a, b);
    for (auto& th : readers) th.join();
    EXPECT_EQ(send<int>(obj, "a"), 2);
}

// Dispatch keeps what it found per thread: every change must still reach every thread's next call,
// and an implementation that is replaced while it runs must live until it returns.
TEST(Runtime, ChangesReachThreadsThatDispatchedBeforeAndRunningImplementationsStayAlive) {
    Class base = ClassBuilder("RTCacheBase", "NSObject").method("v", [](Object*) { return 1; }).registerClass();
    Class sub = ClassBuilder("RTCacheSub", base).method("v", [](Object*) { return 2; }).registerClass();
    auto obj = class_createInstance(sub);
    SEL v = sel_registerName("v");

    // Each reader has the old answer cached when the main thread changes the table, then calls again.
    auto everyThreadSees = [&](int expected) {
        std::vector<int> seen(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = send<int>(obj, "v"); });
        for (auto& th : threads) th.join();
        return seen == std::vector<int>(4, expected);
    };
    // Works as a baton between the two threads. Odd values mean that the reader has called once
    // and kept the answer, even values that the main thread has made its change. The steps run 1,
    // 2 for the first change, 3, 4 for the second and 5, 6 for the third.
    std::atomic<int> phase{0};
    std::vector<int> answers(3, 0);
    std::thread reader([&] {
        for (int step = 0; step < 3; ++step) {
            send<int>(obj, "v");  // cached before the change
            // Set only after the first call, so the main thread cannot make its change before the
            // old answer has been kept.
            phase = 2 * step + 1;
            while (phase != 2 * step + 2) std::this_thread::yield();
            answers[step] = send<int>(obj, "v");
        }
    });
    auto waitFor = [&](int p) {
        while (phase != p) std::this_thread::yield();
    };
    waitFor(1);
    // The expected answers follow the lookup: 3 from the subclass's new method, 1 from the base
    // once the subclass's is removed, then 4 when the base's own implementation is set. The last
    // change is made on a class above the one obj belongs to.
    class_replaceMethod(sub, v, imp([](Object*) { return 3; }), "i@:");
    phase = 2;
    waitFor(3);
    class_removeMethod(sub, v);  // the inherited method answers again
    phase = 4;
    waitFor(5);
    method_setImplementation(class_getOwnMethod(base, v), imp([](Object*) { return 4; }));
    phase = 6;
    // Joining comes before reading answers, which the reader fills without a lock.
    reader.join();
    EXPECT_EQ(answers, (std::vector<int>{3, 1, 4}));
    EXPECT_TRUE(everyThreadSees(4));

    // The running implementation replaces itself and calls again: the inner call runs the new one,
    // and the outer one's captured state is still there when it carries on.
    auto state = std::make_shared<std::string>("outer state");
    std::weak_ptr<std::string> watch = state;
    // The lambda owns a copy of the shared pointer. Once it has replaced itself, the table no
    // longer refers to it, so the running call has to keep it alive until *state has been read.
    class_replaceMethod(base, sel_registerName("w"), imp([state, base](Object* self) -> std::string {
                            class_replaceMethod(base, sel_registerName("w"),
                                                imp([](Object*) -> std::string { return "inner"; }), "@@:");
                            std::string inner = send<std::string>(self, "w");
                            return *state + "+" + inner;
                        }),
                        "@@:");
    // Drops the test's own reference, so the string now lives just as long as the implementation
    // does, and watch can tell when that ends.
    state.reset();
    EXPECT_EQ(send<std::string>(obj, "w"), "outer state+inner");
    EXPECT_EQ(send<std::string>(obj, "w"), "inner");
    EXPECT_TRUE(watch.expired());  // let go once the outermost call returned
}

TEST(Runtime, LoadMethodsRunOnceSuperclassFirst) {
    // Static storage lets the captureless lambdas append to it.
    static std::vector<std::string> order;
    Class parent = ClassBuilder("RTLoadParent", "NSObject")
                       .classMethod("load", [](Class self) { order.push_back(class_getName(self)); })
                       .registerClass();
    ClassBuilder("RTLoadChild", parent)
        .classMethod("load", [](Class self) { order.push_back(class_getName(self)); })
        .registerClass();
    ClassBuilder("RTNoLoad", parent).registerClass();  // inherits load: not called for it
    callLoadMethods();
    // The second run must add nothing: each class's load has already been called.
    callLoadMethods();
    EXPECT_EQ(order, (std::vector<std::string>{"RTLoadParent", "RTLoadChild"}));
}

// The last owner letting go sends dealloc through the method table: a replacement exchanged in
// runs and reaches the host's through its own name, with the object still whole (its associated
// objects too); a runtime subclass deallocates as its superclass does; classes that did not opt in
// are freed without dealloc.
TEST(Runtime, FreeingAnInstanceSendsDeallocThroughTheMethodTable) {
    // The class methods below outlive this call in the runtime's table, so what they write to is
    // static as well.
    static std::vector<std::string> calls;
    static const int kKey = 0;
    static Class host = [] {
        Class c = ClassBuilder("RTDeallocHost", "NSObject")
                      .instancesAre<Shape>()
                      .method("dealloc", [](Shape* self) { calls.push_back("host " + std::to_string(self->sides)); })
                      .registerClass();
        // Opting in is a separate step after registration. Having a "dealloc" method is not
        // enough, as RTNoDealloc shows at the end.
        sendDeallocWhenFreed<Shape>(c);
        return c;
    }();
    static Class provider =
        ClassBuilder("RTDeallocHost_CV", "NSObject")
            .method("CVdealloc",
                    [](Object* self) {
                        calls.push_back("plug-in " +
                                        associatedValue<std::string>(self, &kKey).value_or("(no association)"));
                        // This looks like endless recursion but is not once exchanged: by then the
                        // name "CVdealloc" leads to the host's original dealloc. Sent on the
                        // provider class as it stands, it would call itself.
                        send(self, "CVdealloc");
                    })
            .registerClass();
    static Class subclass = ClassBuilder("RTDeallocHostSub", host).registerClass();
    static Class plain = ClassBuilder("RTNoDealloc", "NSObject")
                             .instancesAre<Shape>()
                             .method("dealloc", [](Shape*) { calls.push_back("plain"); })
                             .registerClass();

    auto object = createInstance<Shape>(host);
    object->sides = 3;
    // A second owner, so letting go of the first must not trigger dealloc.
    auto second = object;
    object.reset();
    EXPECT_TRUE(calls.empty()) << "an owner is left";
    second.reset();
    EXPECT_EQ(calls, std::vector<std::string>{"host 3"});

    calls.clear();
    // The implementation is first added to the host under its own name. The exchange then swaps
    // two methods of the host and leaves the provider's table as it was.
    ASSERT_TRUE(class_addMethod(
        host, sel_registerName("CVdealloc"),
        method_getImplementation(class_getInstanceMethod(provider, sel_registerName("CVdealloc"))), "v@:"));
    method_exchangeImplementations(class_getInstanceMethod(host, sel_registerName("dealloc")),
                                   class_getInstanceMethod(host, sel_registerName("CVdealloc")));
    // The instance is of the subclass, which has no dealloc of its own, so both the opt-in and the
    // exchanged method must reach it by inheritance.
    auto replaced = createInstance<Shape>(subclass);
    ASSERT_TRUE(replaced) << "the subclass makes the superclass's type";
    replaced->sides = 4;
    objc_setAssociatedObject(replaced.get(), &kKey, std::string("tagged"));
    replaced.reset();
    // Freeing sends "dealloc", which now runs the provider's code and still reads "tagged"; its
    // "CVdealloc" then runs the host's code, which still reads sides as 4.
    EXPECT_EQ(calls, (std::vector<std::string>{"plug-in tagged", "host 4"}));
    // A second exchange undoes the first, so "dealloc" on the static host class leads to the
    // host's own code again.
    method_exchangeImplementations(class_getInstanceMethod(host, sel_registerName("dealloc")),
                                   class_getInstanceMethod(host, sel_registerName("CVdealloc")));

    calls.clear();
    createInstance<Shape>(plain).reset();
    EXPECT_TRUE(calls.empty()) << "not opted in: freed without dealloc";
}

}  // namespace
