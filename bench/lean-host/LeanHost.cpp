// A VST3 host with no more plumbing than a DAW needs: it loads the bundle,
// runs audio in real time and embeds the plug-in's editor in a bare X window,
// serving the plug-in's run loop from its main thread. Nothing of its own
// wakes that thread, so what the process spends beyond its audio while the
// window is open is the editor's cost.

// This is the one translation unit that includes the SDK's interfaces, so it
// defines their identifiers.
#define INIT_CLASS_IID
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include "CpuUse.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace Steinberg;
using Clock = std::chrono::steady_clock;

// At 48 kHz a 512-sample block lasts about 10.67 ms, so 93.75 blocks are due per second. The
// plug-in's setup, the engine's buffers, its pacing and the real-time check in measure() all
// derive from these constants, so they must change together here.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

// Returning false lets a bool function report and fail in one expression, as in "return attached
// || fail (...)". Some callers ignore the result and use it as a plain warning, so printing here
// does not by itself end the run.
bool fail (const std::string& what)
{
    std::fprintf (stderr, "ktr_lean_host: %s\n", what.c_str());
    return false;
}

// The cast truncates to the clock's tick. With nanosecond ticks, one block of 512 / 48000 s
// becomes 10,666,666 ns, which loses less than a nanosecond per block.
Clock::duration durationOf (double seconds)
{
    return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
}

Clock::time_point after (double seconds)
{
    return Clock::now() + durationOf (seconds);
}

//==============================================================================
/** Base of the host's own COM objects. They are members of the host that
    outlive every reference the plug-in takes, so they keep no count. */
template <typename... Interfaces>
class HostObject : public Interfaces...
{
public:
    // Offers each listed interface in turn, then FUnknown, and hands out the first whose
    // identifier matches. The static_cast to the exact interface must come before the pointer
    // turns into void*: with several bases each subobject has its own address, and the caller will
    // use the pointer as that interface without further adjustment.
    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
        const auto offer = [wanted, obj] (void* itf, const FUID& itfIid)
        {
            if (*obj == nullptr && FUnknownPrivate::iidEqual (wanted, itfIid.toTUID()))
                *obj = itf;
        };

        *obj = nullptr;
        (offer (static_cast<Interfaces*> (this), Interfaces::iid), ...);
        // A class with two interfaces, such as EditorWindow, contains FUnknown twice, so a direct
        // cast to it would be ambiguous. Going through the first interface picks one and gives the
        // same identity pointer on every query.
        offer (static_cast<FUnknown*> (static_cast<First*> (this)), FUnknown::iid);
        return *obj != nullptr ? kResultOk : kNoInterface;
    }

    // The constant result means that release() destroys nothing. An object of such a class may
    // therefore live on the stack or as a member, but its owner has to keep it alive until the
    // plug-in has let go of it.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

class HostApplication : public HostObject<Vst::IHostApplication>
{
public:
    // The copied view carries no terminator, so it is written separately: 13 characters fill
    // indices 0 to 12 and the zero goes to index 13, well within the 128 of a String128.
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const std::u16string_view hostName = u"KTR Lean Host";
        std::copy (hostName.begin(), hostName.end(), name);
        name[hostName.size()] = 0;
        return kResultOk;
    }

    // Connected directly, component and controller find each other through
    // queryInterface and never ask for messages; a refusal is reported in
    // case a build of the plug-in starts to.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        fail ("refused the plug-in an object from IHostApplication::createInstance");
        return kNotImplemented;
    }
};

/** Takes every edit and restart request; nothing automates or records here. */
class ComponentHandler : public HostObject<Vst::IComponentHandler>
{
public:
    // The reported value is dropped, not passed to the audio engine. An edit made in the editor
    // thus does not reach the processor through the host; run() therefore gives its one parameter
    // value to both sides itself.
    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent (int32) override { return kResultOk; }
};

/** Carries the component's state to the controller. */
class MemoryStream : public HostObject<IBStream>
{
public:
    // Reading past the end is a short read, not an error: with 10 bytes stored and the position at
    // 8, a request for 4 copies 2, reports 2 and leaves the position at 10. The next read reports
    // 0. A position beyond the end, which seek() allows, also yields 0 instead of wrapping the
    // unsigned subtraction.
    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        if (numBytes < 0)
            return kInvalidArgument;

        const auto available = position < bytes.size() ? bytes.size() - position : 0;
        const auto count = std::min ((size_t) numBytes, available);
        if (count > 0)
            std::memcpy (buffer, bytes.data() + position, count);
        position += count;

        if (numBytesRead != nullptr)
            *numBytesRead = (int32) count;
        return kResultOk;
    }

    // Overwrites from the position on and grows the storage only when the data runs past its end.
    // With 10 bytes stored, 3 bytes written at 4 leave the size at 10, while 4 bytes written at 8
    // raise it to 12. Taking the maximum keeps the tail behind an overwrite, and resize() fills a
    // gap left by an earlier seek with zeros.
    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return kInvalidArgument;

        const auto count = (size_t) numBytes;
        bytes.resize (std::max (bytes.size(), position + count));
        std::memcpy (bytes.data() + position, buffer, count);
        position += count;

        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }

    // The new position counts from the start, the current position or, for every other mode, the
    // end. A target before the start is refused with the position unchanged; one beyond the end is
    // accepted. The result pointer may be null because tell() checks it.
    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : (int64) (mode == kIBSeekCur ? position : bytes.size());
        if (base + pos < 0)
            return kInvalidArgument;

        position = (size_t) (base + pos);
        return tell (result);
    }

    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos != nullptr)
            *pos = (int64) position;
        return kResultOk;
    }

private:
    std::vector<char> bytes;
    size_t position = 0;
};

//==============================================================================
/** One parameter's changes within a block, in storage fixed up front: the
    audio thread fills and clears these and must not allocate. */
class ParamValueQueue : public HostObject<Vst::IParamValueQueue>
{
public:
    // Old points stay in the array, but numPoints bounds getPoint(), so they can no longer be
    // reached. This makes reuse of a queue cheap enough for the audio thread.
    void reset (Vst::ParamID newId)
    {
        id = newId;
        numPoints = 0;
    }

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return numPoints; }

    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override
    {
        if (index < 0 || index >= numPoints)
            return kInvalidArgument;

        sampleOffset = points[(size_t) index].sampleOffset;
        value = points[(size_t) index].value;
        return kResultOk;
    }

    // Points are kept in the order they arrive, neither sorted nor merged by sample offset. Once
    // 16 are held, a further one is refused and index is left as it was, since growing the storage
    // would allocate on the audio thread.
    tresult PLUGIN_API addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index) override
    {
        if (numPoints == (int32) points.size())
            return kResultFalse;

        index = numPoints++;
        points[(size_t) index] = { sampleOffset, value };
        return kResultOk;
    }

private:
    struct Point
    {
        int32 sampleOffset;
        Vst::ParamValue value;
    };

    std::array<Point, 16> points {};
    Vst::ParamID id = 0;
    int32 numPoints = 0;
};

// A pool of queues of which the first numQueues are in use. Clearing only resets that count; a
// queue gets its new id and loses its old points when addParameterData() takes it again.
class ParameterChanges : public HostObject<Vst::IParameterChanges>
{
public:
    void clear() { numQueues = 0; }

    int32 PLUGIN_API getParameterCount() override { return numQueues; }

    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        return index >= 0 && index < numQueues ? &queues[(size_t) index] : nullptr;
    }

    // Returns the queue that already exists for the id, so that one parameter has one queue per
    // block. The loop variable is the caller's output: with queues 0 to 2 in use, an unknown id
    // leaves index at 3, which is just the slot taken next. A null return means that all 32 are in
    // use.
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override
    {
        for (index = 0; index < numQueues; ++index)
            if (queues[(size_t) index].getParameterId() == id)
                return &queues[(size_t) index];

        if (numQueues == (int32) queues.size())
            return nullptr;

        auto& queue = queues[(size_t) numQueues++];
        queue.reset (id);
        return &queue;
    }

private:
    std::array<ParamValueQueue, 32> queues;
    int32 numQueues = 0;
};

//==============================================================================
/** The host's message loop: the plug-in's file descriptors and timers, and
    the host's own X connection, whose events it has no use for. */
class RunLoop
{
public:
    explicit RunLoop (Display& hostDisplay) : display (hostDisplay) {}

    // The plug-in's side of the loop, reached through IRunLoop on the editor's frame.
    tresult registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd)
    {
        // Each registration holds one reference, which removeEach() gives back. A null handler is
        // turned away first, because the reference is taken at once.
        if (handler == nullptr)
            return kInvalidArgument;

        handler->addRef();
        handlers.push_back ({ handler, fd });
        return kResultOk;
    }

    // Drops every descriptor the handler was registered for, as the call names no descriptor. A
    // handler that is not in the list is no error.
    tresult unregisterEventHandler (Linux::IEventHandler* handler)
    {
        removeEach (handlers, [handler] (const auto& h) { return h.handler == handler; });
        return kResultOk;
    }

    tresult registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
    {
        if (handler == nullptr)
            return kInvalidArgument;

        handler->addRef();
        // An interval of 0 would make the timer due on every pass, and the loop would spin without
        // sleeping and spoil the CPU figures. The floor of 1 ms prevents that. The first call
        // comes one interval after registration, not at once.
        const auto interval = std::chrono::milliseconds (std::max<Linux::TimerInterval> (milliseconds, 1));
        timers.push_back ({ handler, interval, Clock::now() + interval });
        return kResultOk;
    }

    tresult unregisterTimer (Linux::ITimerHandler* handler)
    {
        removeEach (timers, [handler] (const auto& t) { return t.handler == handler; });
        return kResultOk;
    }

    bool isIdle() const { return handlers.empty() && timers.empty(); }

    /** Sleeps in poll() until a descriptor is readable or a timer is due, and
        serves it, until `end`. */
    void runUntil (Clock::time_point end)
    {
        // Each pass discards the host's X events, sleeps, then serves descriptors before timers.
        // The end time is tested only at the top, so callbacks under way are finished first and a
        // slow one can make the call last longer than asked; measure() for this reason takes the
        // real elapsed time.
        for (;;)
        {
            // Xlib may have queued events while sending, which poll() cannot see.
            while (XPending (&display) > 0)
            {
                XEvent discarded;
                XNextEvent (&display, &discarded);
            }

            const auto now = Clock::now();
            if (now >= end)
                return;

            // The sleep ends at the earliest of the end time and the timers' due times. With the
            // end 400 ms away and timers due in 16 and 30 ms, poll() waits at most 16 ms.
            auto wake = end;
            for (const auto& t : timers)
                wake = std::min (wake, t.due);

            // Callbacks may register and unregister, so they are served from
            // a copy, only while still registered, and hold a reference while
            // they run. The copies keep their storage between wake-ups.
            watched = handlers;
            // Entry 0 is the host's X connection, so the descriptor of watched[i] sits at fds[i +
            // 1]. Readiness of entry 0 only ends the sleep; its events are thrown away at the top
            // of the next pass.
            fds.assign (1, { ConnectionNumber (&display), POLLIN, 0 });
            for (const auto& h : watched)
                fds.push_back ({ h.fd, POLLIN, 0 });

            // Rounding up keeps poll() from returning shortly before a timer is due. A remaining
            // 3.2 ms becomes 4; cut to 3 it would leave 0.2 ms, which would then be waited out
            // with timeouts of 0, in a busy loop.
            const auto timeoutMs = std::chrono::ceil<std::chrono::milliseconds> (wake - now).count();
            // An error or hang-up on a descriptor also sets revents and so reaches the handler.
            // The registration test must come before the temporary IPtr: an earlier callback may
            // have unregistered this handler and dropped its last reference, and until the test
            // has passed the pointer may only be compared, not used.
            if (poll (fds.data(), fds.size(), (int) timeoutMs) > 0)
                for (size_t i = 0; i < watched.size(); ++i)
                    if (fds[i + 1].revents != 0 && isRegistered (watched[i]))
                        IPtr<Linux::IEventHandler> (watched[i].handler)->onFDIsSet (watched[i].fd);

            // The due handlers are gathered before the first is called, because a callback may
            // change the timer list and invalidate iterators into it. The clock is read afresh
            // here, since the value from the top of the pass predates the sleep.
            dueTimers.clear();
            for (const auto& t : timers)
                if (t.due <= Clock::now())
                    dueTimers.push_back (t.handler);

            for (auto* handler : dueTimers)
            {
                // An earlier callback in this pass may have unregistered the timer, so it is
                // looked up again by address, without touching the handler, and skipped if it is
                // gone.
                const auto registered = std::find_if (timers.begin(), timers.end(), [handler] (const auto& t) { return t.handler == handler; });
                if (registered == timers.end())
                    continue;

                // A late timer fires once and keeps its period from now on.
                registered->due = std::max (registered->due + registered->interval, Clock::now());
                // The next due time is set before this call, because onTimer() may add or remove
                // timers and leave the iterator dangling. The temporary IPtr keeps the handler
                // alive even when it unregisters itself while running.
                IPtr<Linux::ITimerHandler> (handler)->onTimer();
            }
        }
    }

private:
    // The pointer is raw, and the reference behind it belongs to the entry in the registered list.
    // Copies of an entry, as in the watched list, own nothing.
    struct Handler
    {
        Linux::IEventHandler* handler;
        int fd;
    };

    struct Timer
    {
        Linux::ITimerHandler* handler;
        Clock::duration interval;
        Clock::time_point due;
    };

    template <typename List, typename Predicate>
    static void removeEach (List& list, Predicate matches)
    {
        // Entries to keep move to the front in their old order, and the others are copied out and
        // erased before any is released. The last release may run the handler's destructor, which
        // may call back into the loop to unregister; by then the list is consistent again, and the
        // local copy is out of reach of such a nested call.
        const auto removed = std::stable_partition (list.begin(), list.end(), [&] (const auto& e) { return ! matches (e); });
        List gone (removed, list.end());
        list.erase (removed, list.end());

        for (const auto& entry : gone)
            entry.handler->release();
    }

    // Both fields are compared because one handler may watch several descriptors and the check
    // concerns one registration.
    bool isRegistered (const Handler& h) const
    {
        return std::any_of (handlers.begin(), handlers.end(), [&h] (const auto& r) { return r.handler == h.handler && r.fd == h.fd; });
    }

    Display& display;
    // The watched, dueTimers and fds lists hold data for a single pass only. They are members so
    // that their capacity survives from one wake-up to the next and the loop itself stops
    // allocating once they have grown.
    std::vector<Handler> handlers, watched;
    std::vector<Timer> timers;
    std::vector<Linux::ITimerHandler*> dueTimers;
    std::vector<pollfd> fds;
};

//==============================================================================
/** A top-level X window holding the plug-in's view. It is the view's frame,
    and through it the view reaches the host's run loop. */
class EditorWindow : public HostObject<IPlugFrame, Linux::IRunLoop>
{
public:
    EditorWindow (Display& hostDisplay, RunLoop& hostLoop) : display (hostDisplay), loop (hostLoop) {}
    ~EditorWindow() { close(); }

    // The order matters: the window must exist before the view is attached to it, and the frame
    // must be set before that too, so that the view can already register timers and descriptors or
    // ask for a new size while it is being attached.
    bool open (Vst::IEditController& controller)
    {
        view = owned (controller.createView (Vst::ViewType::kEditor));
        if (view == nullptr || view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
            return fail ("the plug-in has no X11 editor view");

        ViewRect size;
        view->getSize (&size);
        // X refuses a window of zero width or height, and a negative size would turn into a huge
        // unsigned one. The floor of 1 covers both, as well as a view that leaves the rectangle
        // empty.
        width = (unsigned) std::max (1, size.getWidth());
        height = (unsigned) std::max (1, size.getHeight());
        // The window is created at the screen's origin without a border. takeScreenshot() crops
        // from +0+0 and relies on that.
        window = XCreateSimpleWindow (&display, DefaultRootWindow (&display), 0, 0, width, height, 0, 0, 0);
        XStoreName (&display, window, "KTR Limiter");
        XMapWindow (&display, window);

        // The plug-in talks to the server over its own connection and must
        // find the window there before it makes its own inside it.
        XSync (&display, False);

        view->setFrame (this);
        attached = view->attached (reinterpret_cast<void*> (window), kPlatformTypeX11EmbedWindowID) == kResultOk;
        return attached || fail ("the editor view refused the X window");
    }

    // Undoes open() in reverse: the view is detached while its frame and parent window still
    // exist, so that it can unregister from the run loop and remove its own window, and only then
    // is it released and the X window destroyed. A second call finds no view and does nothing,
    // which lets the destructor follow an explicit close.
    void close()
    {
        if (view == nullptr)
            return;

        if (attached)
            view->removed();

        view->setFrame (nullptr);
        view = nullptr;
        attached = false;
        XDestroyWindow (&display, window);
        XSync (&display, False);
    }

    unsigned getWidth() const { return width; }
    unsigned getHeight() const { return height; }

    // Called by the view when it wants another size. The X window is resized and the server
    // synchronised before onSize(), so the view lays itself out in a parent that already has the
    // new size. A request from a view other than the current one is refused.
    tresult PLUGIN_API resizeView (IPlugView* resized, ViewRect* newSize) override
    {
        if (resized == nullptr || resized != view.get() || newSize == nullptr)
            return kInvalidArgument;

        width = (unsigned) std::max (1, newSize->getWidth());
        height = (unsigned) std::max (1, newSize->getHeight());
        XResizeWindow (&display, window, width, height);
        XSync (&display, False);
        return view->onSize (newSize);
    }

    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        return loop.registerEventHandler (handler, fd);
    }

    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override { return loop.unregisterEventHandler (handler); }

    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        return loop.registerTimer (handler, milliseconds);
    }

    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override { return loop.unregisterTimer (handler); }

private:
    Display& display;
    RunLoop& loop;
    IPtr<IPlugView> view;
    Window window = 0;
    unsigned width = 0, height = 0;
    bool attached = false;
};

//==============================================================================
/** The bundle's shared library, entered and left as the Linux VST3 entry
    points require. */
class PluginModule
{
public:
    // The factory's code lives in the library, so it is released before ModuleExit and dlclose().
    // ModuleExit is called only after a successful ModuleEntry, which keeps the two paired when
    // load() failed halfway.
    ~PluginModule()
    {
        factory = nullptr;

        if (entered)
            if (auto* exitModule = reinterpret_cast<bool (*)()> (dlsym (library, "ModuleExit")))
                exitModule();

        if (library != nullptr)
            dlclose (library);
    }

    bool load (const std::filesystem::path& bundle)
    {
        utsname machine {};
        uname (&machine);
        // For a bundle named Foo.vst3 on an x86_64 machine this gives
        // Foo.vst3/Contents/x86_64-linux/Foo.so. The library must thus carry the bundle's name
        // without its extension.
        const auto path = bundle / "Contents" / (std::string (machine.machine) + "-linux") / (bundle.stem().string() + ".so");

        library = dlopen (path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr)
            return fail (dlerror());

        auto* enterModule = reinterpret_cast<bool (*) (void*)> (dlsym (library, "ModuleEntry"));
        auto* getFactory = reinterpret_cast<IPluginFactory* (*)()> (dlsym (library, "GetPluginFactory"));
        if (enterModule == nullptr || getFactory == nullptr)
            return fail (path.string() + " has no VST3 entry points");

        // ModuleEntry must succeed before the factory is requested, and it receives the handle
        // from dlopen(). A failure here leaves the library open for the destructor to close.
        entered = enterModule (library);
        if (! entered)
            return fail ("ModuleEntry failed");

        factory = owned (getFactory());
        return factory != nullptr || fail ("GetPluginFactory returned nothing");
    }

    IPtr<IPluginFactory> factory;

private:
    void* library = nullptr;
    bool entered = false;
};

/** The audio component and its edit controller, connected to each other and
    to the host as a DAW connects them. */
class PluginInstance
{
public:
    // Takes the plug-in apart in the reverse order of create(). The peers are disconnected before
    // either is terminated. A controller that is the same object as the component is not
    // terminated here, since the component's own terminate() below would then be the second call
    // on it. It also copes with a create() that stopped early.
    ~PluginInstance()
    {
        if (connected)
        {
            componentPoint->disconnect (controllerPoint);
            controllerPoint->disconnect (componentPoint);
        }

        componentPoint = nullptr;
        controllerPoint = nullptr;

        if (controller != nullptr && controllerIsSeparate)
            controller->terminate();
        controller = nullptr;

        processor = nullptr;
        if (component != nullptr)
            component->terminate();
        component = nullptr;
    }

    bool create (IPluginFactory& factory, HostApplication& host, ComponentHandler& handler)
    {
        // The host context goes to the factory before any object is made from it. Factories
        // without the newer interface are used without one.
        if (FUnknownPtr<IPluginFactory3> factory3 (&factory); factory3 != nullptr)
            factory3->setHostContext (&host);

        component = createEffect (factory);
        if (component == nullptr)
            return fail ("the bundle has no audio effect class");
        if (component->initialize (&host) != kResultOk)
            return fail ("the component did not initialise");

        processor = FUnknownPtr<Vst::IAudioProcessor> (component);
        if (processor == nullptr)
            return fail ("the component is no audio processor");

        // A plug-in either names a separate controller class, which is created and initialised on
        // its own, or implements the controller in the component, which is then merely queried for
        // the interface and must not be initialised twice.
        if (TUID controllerCid; component->getControllerClassId (controllerCid) == kResultOk)
        {
            void* obj = nullptr;
            if (factory.createInstance (controllerCid, Vst::IEditController::iid, &obj) == kResultOk)
                controller = owned (static_cast<Vst::IEditController*> (obj));
            // The flag also records that initialize() succeeded, so the destructor terminates only
            // a controller that was initialised. One that failed is dropped and create() ends with
            // an error.
            controllerIsSeparate = controller != nullptr && controller->initialize (&host) == kResultOk;
            if (! controllerIsSeparate)
                controller = nullptr;
        }
        else
        {
            controller = FUnknownPtr<Vst::IEditController> (component);
        }

        if (controller == nullptr)
            return fail ("no edit controller");

        controller->setComponentHandler (&handler);

        componentPoint = FUnknownPtr<Vst::IConnectionPoint> (component);
        controllerPoint = FUnknownPtr<Vst::IConnectionPoint> (controller);
        // Each side is told of the other, as a connection works in one direction only. A
        // controller inside the component needs none.
        if (controllerIsSeparate && componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
            connected = true;
        }

        // The controller starts from the component's state, as after loading a project.
        MemoryStream state;
        if (component->getState (&state) == kResultOk)
        {
            // getState() leaves the position behind the last byte written; without the rewind the
            // controller would read nothing.
            state.seek (0, IBStream::kIBSeekSet, nullptr);
            controller->setComponentState (&state);
        }

        return true;
    }

    /** The id of the parameter with this title, if there is one. */
    bool findParameter (std::u16string_view title, Vst::ParamID& id) const
    {
        // The title must match exactly, including case, and the first match wins. Without a match
        // the caller's id is left unchanged.
        for (int32 i = 0; i < controller->getParameterCount(); ++i)
        {
            Vst::ParameterInfo info {};
            if (controller->getParameterInfo (i, info) == kResultOk && std::u16string_view (info.title) == title)
            {
                id = info.id;
                return true;
            }
        }

        return false;
    }

    IPtr<Vst::IComponent> component;
    IPtr<Vst::IAudioProcessor> processor;
    IPtr<Vst::IEditController> controller;

private:
    static IPtr<Vst::IComponent> createEffect (IPluginFactory& factory)
    {
        // Takes the first class of the audio effect category that can be created as a component;
        // one that fails to instantiate is passed over.
        for (int32 i = 0; i < factory.countClasses(); ++i)
        {
            PClassInfo info {};
            void* obj = nullptr;
            if (factory.getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0
                && factory.createInstance (info.cid, Vst::IComponent::iid, &obj) == kResultOk)
                return owned (static_cast<Vst::IComponent*> (obj));
        }

        return {};
    }

    IPtr<Vst::IConnectionPoint> componentPoint, controllerPoint;
    bool controllerIsSeparate = false, connected = false;
};

//==============================================================================
/** Runs the plug-in on its own thread in real time, one 512-sample block per
    block period, with a sine whose level steps every 45 blocks. */
class AudioEngine
{
public:
    explicit AudioEngine (PluginInstance& pluginToRun) : plugin (pluginToRun)
    {
        // The buses and the process data point into this object's own arrays and are set up once
        // for all blocks, so the engine has to stay where it was constructed.
        for (size_t ch = 0; ch < numChannels; ++ch)
        {
            inputChannels[ch] = input[ch].data();
            outputChannels[ch] = output[ch].data();
        }

        inputBus.numChannels = outputBus.numChannels = numChannels;
        inputBus.channelBuffers32 = inputChannels.data();
        outputBus.channelBuffers32 = outputChannels.data();

        // Only the continuous sample count is declared valid. Tempo and transport position are not
        // supplied.
        context.state = Vst::ProcessContext::kContTimeValid;
        context.sampleRate = sampleRate;

        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        data.inputParameterChanges = &inputChanges;
        data.outputParameterChanges = &outputChanges;
        data.processContext = &context;
    }

    ~AudioEngine() { stop(); }

    /** Prepares the plug-in and starts the thread; `firstChange` goes to the
        plug-in with the first block. */
    bool start (Vst::ParamID parameter, Vst::ParamValue firstChange)
    {
        Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
        // VST3 expects this order: arrangement and processing setup while the component is
        // inactive, then the buses, then activation, and setProcessing() last. A failure before
        // activation leaves nothing for stop() to undo.
        if (plugin.processor->setBusArrangements (&stereo, 1, &stereo, 1) != kResultOk)
            return fail ("the plug-in refused stereo in and out");

        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
        if (plugin.processor->setupProcessing (setup) != kResultOk)
            return fail ("setupProcessing failed");

        plugin.component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        plugin.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        if (plugin.component->setActive (true) != kResultOk)
            return fail ("the component did not activate");

        active = true;
        plugin.processor->setProcessing (true);

        int32 index = 0;
        // The queue is filled before the thread exists, so it needs no lock. run() empties it
        // after the first block, and the value is delivered just once. The index variable receives
        // the queue's index first and then the point's.
        if (auto* queue = inputChanges.addParameterData (parameter, index))
            queue->addPoint (0, firstChange, index);

        // Set before the thread starts, because the thread's loop tests it at once and could
        // otherwise end without processing a block.
        running = true;
        thread = std::thread ([this] { run(); });
        pthread_setname_np (thread.native_handle(), "host audio");
        return true;
    }

    // The thread is joined before processing is switched off, so process() cannot overlap with
    // these calls. The wait may last up to a block period, as the thread tests the flag only after
    // its sleep. Calling it again is harmless, and the destructor does so.
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();

        if (active)
        {
            plugin.processor->setProcessing (false);
            plugin.component->setActive (false);
            active = false;
        }
    }

    int blocks() const { return blocksDone.load(); }
    double cpuSeconds() const { return threadSeconds.load(); }

    /** The highest output sample since the last call. */
    float takePeak() { return peak.exchange (0.0f); }

private:
    void run()
    {
        double phase = 0.0;
        const auto period = durationOf (blockSize / sampleRate);
        auto next = Clock::now();

        for (int block = 0; running; ++block)
        {
            // Blocks 0 to 44 play at 0.5 (about -6 dBFS) and 45 to 89 at 0.15 (about -16.5 dBFS),
            // 480 ms each, so the plug-in's input level keeps changing.
            const auto level = block % 90 < 45 ? 0.5f : 0.15f;
            // A step of 0.031 rad per sample gives about 237 Hz at 48 kHz. The second channel runs
            // 1 rad ahead, so the two channels differ.
            for (size_t i = 0; i < blockSize; ++i, phase += 0.031)
                for (size_t ch = 0; ch < numChannels; ++ch)
                    input[ch][i] = level * (float) std::sin (phase + (double) ch);

            // The plug-in starts each block with an empty output list; what it writes there is not
            // read. The input changes are cleared only after process(), once they have been
            // delivered.
            outputChanges.clear();
            plugin.processor->process (data);
            inputChanges.clear();
            context.continousTimeSamples += blockSize;

            auto blockPeak = 0.0f;
            for (const auto& channel : output)
                for (const auto sample : channel)
                    blockPeak = std::max (blockPeak, std::abs (sample));
            // Only this thread raises the peak, and takePeak() only resets it. If a reset falls
            // between a block's comparison and its store, the lost value is at most as high as the
            // one just taken.
            if (blockPeak > peak.load (std::memory_order_relaxed))
                peak.store (blockPeak, std::memory_order_relaxed);

            ++blocksDone;
            // The audio thread stores its own CPU time after every block, so the main thread reads
            // a figure as of the last finished block.
            threadSeconds = cpuuse::threadCpuSeconds();
            // The deadline advances by whole periods from the start instead of from the present
            // moment, so processing time does not add to the period. After a late block the sleep
            // returns at once until the thread has caught up.
            next += period;
            std::this_thread::sleep_until (next);
        }
    }

    PluginInstance& plugin;
    std::array<std::array<float, blockSize>, numChannels> input {}, output {};
    std::array<float*, numChannels> inputChannels {}, outputChannels {};
    Vst::AudioBusBuffers inputBus, outputBus;
    ParameterChanges inputChanges, outputChanges;
    Vst::ProcessContext context {};
    Vst::ProcessData data;

    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<int> blocksDone { 0 };
    std::atomic<double> threadSeconds { 0.0 };
    std::atomic<float> peak { 0.0f };
    // Not atomic, as only start() and stop() use it and the audio thread does not.
    bool active = false;
};

//==============================================================================
/** Serves the run loop for `seconds` and returns what each part cost; prints
    where the time went thread by thread and whether the audio kept up. */
cpuuse::Figures measure (RunLoop& loop, AudioEngine& audio, double seconds, bool& audioInRealTime)
{
    const auto threads0 = cpuuse::useByThread();
    // Discards the peak from before the measurement, so that the value printed at the end belongs
    // to this stretch alone.
    audio.takePeak();
    const auto wall0 = Clock::now();
    const auto process0 = cpuuse::processCpuSeconds(), audio0 = audio.cpuSeconds(), message0 = cpuuse::threadCpuSeconds();
    const auto blocks0 = audio.blocks();

    loop.runUntil (wall0 + durationOf (seconds));

    const auto wall = std::chrono::duration<double> (Clock::now() - wall0).count();
    // The share is of one core: 0.5 s of CPU time in 10 s gives 5 %. The whole process can exceed
    // 100 % when several threads are busy.
    const auto percent = [wall] (double cpu) { return 100.0 * cpu / wall; };
    const cpuuse::Figures figures { percent (cpuuse::processCpuSeconds() - process0), percent (audio.cpuSeconds() - audio0),
                                    percent (cpuuse::threadCpuSeconds() - message0) };
    const auto blocks = audio.blocks() - blocks0;

    cpuuse::printThreads (threads0, cpuuse::useByThread(), wall);

    // Real time means within 2 % of the blocks due.
    const auto due = wall * sampleRate / blockSize;
    // In 10 s 937.5 blocks are due and 18.75 may be missing or extra, so 919 to 956 blocks pass.
    // Running too fast, as when catching up on an earlier delay, counts as a failure too.
    const auto inTime = std::abs ((double) blocks - due) <= 0.02 * due;
    // One stretch out of time marks the whole run, because a later good one cannot set the flag
    // back to true.
    audioInRealTime = audioInRealTime && inTime;
    std::printf ("    audio: %d blocks of %.0f due%s, output peak %.2f dBFS\n", blocks, due, inTime ? "" : ", NOT IN REAL TIME",
                 20.0 * std::log10 (std::max (1.0e-9, (double) audio.takePeak())));
    return figures;
}

/** Grabs the window's area of the screen, as the X server shows it. */
bool takeScreenshot (const EditorWindow& window, const std::string& file)
{
    const auto crop = std::to_string (window.getWidth()) + "x" + std::to_string (window.getHeight()) + "+0+0";
    // The pointers passed to the child refer to these strings, so the vector must not change once
    // they are collected.
    std::vector<std::string> args { "import", "-window", "root", "-crop", crop, file };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back (arg.data());
    argv.push_back (nullptr);

    pid_t child = 0;
    int status = 0;
    // The conditions are evaluated in order, so waitpid() runs only for a child that was started.
    // Meanwhile the main thread is blocked and the editor's timers go unserved; run() therefore
    // serves the loop for another second before it measures.
    if (posix_spawnp (&child, "import", nullptr, nullptr, argv.data(), environ) != 0 || waitpid (child, &status, 0) != child
        || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return fail ("ImageMagick's import could not take " + file);

    std::printf ("screenshot: %s\n", file.c_str());
    return true;
}

// With these defaults the waits add up to about 64 s: one second at the start, then three rounds
// of 10 s closed, 1 s for the first paint and 10 s open.
struct Options
{
    std::filesystem::path bundle = KTR_PLUGIN_BUNDLE;
    double measureSeconds = 10.0;
    int rounds = 3;
    std::string screenshot;
};

// An option without its value falls through to the last branch and is rejected, as is an unknown
// one. If several bundles are given, the last one counts. The number conversions throw on text
// that does not begin with a number or is out of range, hence the catch.
bool parse (int argc, char** argv, Options& options)
{
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string_view arg = argv[i];
            const auto hasValue = i + 1 < argc;

            if (arg == "--seconds" && hasValue)
                options.measureSeconds = std::stod (argv[++i]);
            else if (arg == "--rounds" && hasValue)
                options.rounds = std::stoi (argv[++i]);
            else if (arg == "--screenshot" && hasValue)
                options.screenshot = argv[++i];
            else if (! arg.empty() && arg[0] != '-')
                options.bundle = arg;
            else
                return false;
        }
    }
    catch (const std::exception&)
    {
        return false;
    }

    return options.measureSeconds > 0.0 && options.rounds > 0;
}

int run (const Options& options)
{
    // Plug-ins may talk to X from threads of their own.
    XInitThreads();
    // Declared first and so closed last: the window and the run loop below keep references to the
    // display and must be gone before it.
    const std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);
    if (display == nullptr)
    {
        fail ("no X display");
        return 1;
    }

    // Without a window manager the server answers some of the plug-in's
    // requests with errors that change nothing, such as BadAtom.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    // The order of these declarations is the reverse of the teardown on every return: the window,
    // the loop and the audio go first, then the plug-in, then the library that holds its code, and
    // last the host objects it may still refer to.
    HostApplication host;
    ComponentHandler handler;
    PluginModule module;
    PluginInstance plugin;
    if (! module.load (options.bundle) || ! plugin.create (*module.factory, host, handler))
        return 1;

    Vst::ParamID inputGain = 0;
    if (! plugin.findParameter (u"Input", inputGain))
    {
        fail ("the plug-in has no Input parameter");
        return 1;
    }

    constexpr Vst::ParamValue plus12dB = 0.5;
    // The controller gets the value here and the processor gets the same one with its first block.
    // Nothing else carries it across, since the component handler forwards no edits.
    plugin.controller->setParamNormalized (inputGain, plus12dB);

    AudioEngine audio (plugin);
    if (! audio.start (inputGain, plus12dB))
        return 1;

    RunLoop loop (*display);
    EditorWindow window (*display, loop);
    std::printf ("display: %d x %d; the message thread is the main thread, %d\n", DisplayWidth (display.get(), DefaultScreen (display.get())),
                 DisplayHeight (display.get(), DefaultScreen (display.get())), (int) getpid());

    std::vector<cpuuse::Figures> closed, open;
    auto audioInRealTime = true;
    loop.runUntil (after (1.0));

    // The audio runs on without a break through all rounds, so the two measurements of a round
    // differ in whether the window is open. Alternating them spreads slow drifts of the machine
    // over both.
    for (int round = 1; round <= options.rounds; ++round)
    {
        std::printf ("round %d, window closed\n", round);
        closed.push_back (measure (loop, audio, options.measureSeconds, audioInRealTime));

        if (! window.open (*plugin.controller))
            return 1;

        // The first paint, which fills any caches, stays out of the figures.
        loop.runUntil (after (1.0));
        if (round == 1 && ! options.screenshot.empty())
        {
            if (! takeScreenshot (window, options.screenshot))
                return 1;
            loop.runUntil (after (1.0));
        }

        std::printf ("round %d, window open\n", round);
        open.push_back (measure (loop, audio, options.measureSeconds, audioInRealTime));
        window.close();

        // Only a warning, which does not change the exit status. Handlers left behind would still
        // be served in the next round and add their cost to its figures with the window closed.
        if (! loop.isIdle())
            fail ("the plug-in left handlers in the run loop after its view was gone");
    }

    audio.stop();
    cpuuse::printTable (closed, open, options.measureSeconds);

    // The table is printed first, so the figures can be read even when the exit status says that
    // the audio fell out of step.
    if (! audioInRealTime)
    {
        fail ("the audio did not run in real time");
        return 1;
    }

    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        std::fprintf (stderr, "usage: %s [--seconds N] [--rounds R] [--screenshot FILE] [bundle.vst3]\n", argv[0]);
        // Status 2 stands for bad arguments, while run() returns 1 for a failure.
        return 2;
    }

    return run (options);
}
