// The VST3 parameters' flags, read from the built bundle as a host reads
// them: its factory makes the component and the controller, the two are
// connected, and the controller describes each parameter. JUCE's own hosting
// hides the flags, which decide how a host shows a parameter: a list as a
// menu of its choices, a single step as a toggle, anything else as a knob.
// The LV2 bundle, built from the same parameters, says which is which.

#include "Lv2Support.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <dlfcn.h>

namespace
{
using namespace Steinberg;

// The interface IDs as the VST3 SDK declares them; spelled out here so this
// file needs none of the SDK's compiled parts.
const TUID pluginFactoryIid = INLINE_UID (0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
const TUID componentIid = INLINE_UID (0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
const TUID editControllerIid = INLINE_UID (0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
const TUID connectionPointIid = INLINE_UID (0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);

template <typename Interface>
struct Released
{
    void operator() (Interface* i) const
    {
        if (i != nullptr)
            i->release();
    }
};

template <typename Interface>
using Ptr = std::unique_ptr<Interface, Released<Interface>>;

template <typename Interface>
Ptr<Interface> query (FUnknown* object, const TUID iid)
{
    void* found = nullptr;
    return Ptr<Interface> (object != nullptr && object->queryInterface (iid, &found) == kResultOk ? static_cast<Interface*> (found) : nullptr);
}

/** The plug-in as a host sets it up to show its parameters: module entered,
    component and controller made, initialised and connected. */
class Vst3Module
{
public:
    Vst3Module()
    {
        const auto library = juce::File (KTR_PLUGIN_BUNDLE).getChildFile ("Contents/x86_64-linux")
                                 .getChildFile (juce::File (KTR_PLUGIN_BUNDLE).getFileNameWithoutExtension() + ".so");
        handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

        if (handle == nullptr)
            return;

        using Entry = bool (*) (void*);
        using GetFactory = IPluginFactory* (*) ();

        if (auto entry = reinterpret_cast<Entry> (dlsym (handle, "ModuleEntry")); entry == nullptr || ! entry (handle))
            return;

        entered = true;
        auto getFactory = reinterpret_cast<GetFactory> (dlsym (handle, "GetPluginFactory"));
        factory.reset (getFactory != nullptr ? getFactory() : nullptr);

        if (factory == nullptr)
            return;

        for (int32 i = 0; i < factory->countClasses() && component == nullptr; ++i)
        {
            PClassInfo info {};

            if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
                component.reset (create<Vst::IComponent> (info.cid, componentIid));
        }

        if (component == nullptr || component->initialize (nullptr) != kResultOk)
            return;

        TUID controllerCid {};

        if (component->getControllerClassId (controllerCid) != kResultOk)
            return;

        controller.reset (create<Vst::IEditController> (controllerCid, editControllerIid));

        if (controller == nullptr || controller->initialize (nullptr) != kResultOk)
            return;

        componentPoint = query<Vst::IConnectionPoint> (component.get(), connectionPointIid);
        controllerPoint = query<Vst::IConnectionPoint> (controller.get(), connectionPointIid);

        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect (controllerPoint.get());
            controllerPoint->connect (componentPoint.get());
        }
    }

    ~Vst3Module()
    {
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->disconnect (controllerPoint.get());
            controllerPoint->disconnect (componentPoint.get());
        }

        componentPoint.reset();
        controllerPoint.reset();

        if (controller != nullptr)
            controller->terminate();

        if (component != nullptr)
            component->terminate();

        controller.reset();
        component.reset();
        factory.reset();

        if (entered)
        {
            if (auto exit = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit")))
                exit();
        }

        if (handle != nullptr)
            dlclose (handle);
    }

    /** The parameters as the controller describes them, by title. */
    std::map<juce::String, Vst::ParameterInfo> parameters() const
    {
        std::map<juce::String, Vst::ParameterInfo> result;

        for (int32 i = 0; controller != nullptr && i < controller->getParameterCount(); ++i)
        {
            Vst::ParameterInfo info {};

            if (controller->getParameterInfo (i, info) == kResultOk)
                result[juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (info.title)))] = info;
        }

        return result;
    }

private:
    template <typename Interface>
    Interface* create (const TUID cid, const TUID iid)
    {
        void* object = nullptr;
        return factory->createInstance (reinterpret_cast<FIDString> (cid), reinterpret_cast<FIDString> (iid), &object) == kResultOk
                   ? static_cast<Interface*> (object)
                   : nullptr;
    }

    void* handle = nullptr;
    bool entered = false;
    Ptr<IPluginFactory> factory;
    Ptr<Vst::IComponent> component;
    Ptr<Vst::IEditController> controller;
    Ptr<Vst::IConnectionPoint> componentPoint, controllerPoint;

    JUCE_DECLARE_NON_COPYABLE (Vst3Module)
};

// Every setting: a list exactly where the LV2 port is an enumeration, with
// one step fewer than its choices; a toggle's single step stays a plain
// step; a continuous setting has no steps the host should draw as a list.
TEST (Vst3Parameters, ChoicesArePublishedAsListsAndNothingElseIs)
{
    const Vst3Module module;
    const auto parameters = module.parameters();
    ASSERT_FALSE (parameters.empty()) << "the controller describes no parameters";

    const lv2test::Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    int lists = 0;

    for (const auto* port : bundle.settingPorts())
    {
        const auto name = bundle.name (port);
        SCOPED_TRACE (name.toStdString());
        const auto found = parameters.find (name);
        ASSERT_NE (found, parameters.end());
        const auto& info = found->second;

        const auto isChoice = bundle.portIs (port, LV2_CORE__enumeration);
        const auto isToggle = bundle.portIs (port, LV2_CORE__toggled);
        const auto choices = (int32) bundle.scalePoints (port).size();

        EXPECT_EQ ((info.flags & Vst::ParameterInfo::kIsList) != 0, isChoice);
        // The lookahead changes the latency: neither build offers it for automation.
        EXPECT_EQ ((info.flags & Vst::ParameterInfo::kCanAutomate) != 0, ! bundle.portIs (port, "http://lv2plug.in/ns/ext/port-props#notAutomatic"));

        if (isChoice || isToggle)
        {
            EXPECT_EQ (info.stepCount, choices - 1);
        }

        lists += isChoice ? 1 : 0;
    }

    EXPECT_GE (lists, 2) << "Colour and Listen at least";

    // The wrapper's own bypass stays what hosts look for, and no list.
    const auto bypass = std::find_if (parameters.begin(), parameters.end(), [] (const auto& p)
                                      { return (p.second.flags & Vst::ParameterInfo::kIsBypass) != 0; });
    ASSERT_NE (bypass, parameters.end());
    EXPECT_EQ (bypass->second.flags & Vst::ParameterInfo::kIsList, 0);
    EXPECT_EQ (bypass->second.stepCount, 1);
}

} // namespace
