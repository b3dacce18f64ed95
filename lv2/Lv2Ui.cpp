// The plug-in's editor as an LV2 X11 UI. It reaches its instance through
// instance-access and embeds the editor in the host's window. A setting moved
// in the editor is written to its control port, so the host holds the value
// (and can automate it); a port that the host changes reaches the editor
// through the instance, which hands the host's values to the parameters.

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Features.h"
#include "Lv2Plugin.h"
#include "PortLayout.h"

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <cstring>

namespace lm::lv2
{

class Ui : private juce::Component,
           private juce::AudioProcessorParameter::Listener
{
public:
    Ui (Instance& instanceIn, LV2UI_Widget parent, LV2UI_Write_Function writeIn, LV2UI_Controller controllerIn,
        const LV2UI_Resize* resize, const LV2UI_Touch* touchIn) :
        instance (instanceIn),
        write (writeIn),
        controller (controllerIn),
        touch (touchIn),
        hostResize (resize),
        editor (instance.getProcessor().createEditorIfNeeded())
    {
        setOpaque (true);
        setSize (editor->getWidth(), editor->getHeight());
        addAndMakeVisible (*editor);
        addToDesktop (0, parent);
        setVisible (true);
        tellHostTheSize();

        for (size_t k = 0; k < instance.getSettings().size(); ++k)
            instance.getSettings().parameter (k).addListener (this);
    }

    ~Ui() override
    {
        for (size_t k = 0; k < instance.getSettings().size(); ++k)
            instance.getSettings().parameter (k).removeListener (this);

        removeFromDesktop();
        instance.getProcessor().editorBeingDeleted (editor.get());
    }

    LV2UI_Widget widget() { return getWindowHandle(); }

    int idle()
    {
        eventLoop->processPendingEvents();
        instance.getSettings().updateParameters();
        return 0;
    }

private:
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

    // The user resizes the editor by its corner; the window the host gave us
    // follows, and the host is asked to fit its own around it.
    void childBoundsChanged (juce::Component* child) override
    {
        if (child != editor.get() || editor->getBounds() == getLocalBounds())
            return;

        setSize (editor->getWidth(), editor->getHeight());
        tellHostTheSize();
    }

    void tellHostTheSize()
    {
        if (hostResize != nullptr && hostResize->ui_resize != nullptr)
            hostResize->ui_resize (hostResize->handle, getWidth(), getHeight());
    }

    uint32_t portOf (int parameterIndex) const
    {
        return ports::firstSetting + (uint32_t) parameterIndex;
    }

    bool isEditorChange() const
    {
        // Changes that the host made come back through the instance; those
        // and any made off the UI thread (a restore) are not sent to the host.
        return juce::MessageManager::existsAndIsCurrentThread() && ! instance.getSettings().isApplyingHostValues();
    }

    void parameterValueChanged (int parameterIndex, float) override
    {
        if (! isEditorChange())
            return;

        auto& param = instance.getSettings().parameter ((size_t) parameterIndex);
        const auto value = param.convertFrom0to1 (param.getValue());
        write (controller, portOf (parameterIndex), sizeof (float), 0, &value);
    }

    void parameterGestureChanged (int parameterIndex, bool starting) override
    {
        if (touch != nullptr && isEditorChange())
            touch->touch (touch->handle, portOf (parameterIndex), starting);
    }

    // While a UI is open, the host's UI thread is the message thread and
    // drives it through idle; the instance's own message thread stops.
    juce::SharedResourcePointer<juce::HostDrivenEventLoop> eventLoop;

    Instance& instance;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Touch* touch;
    const LV2UI_Resize* hostResize;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

} // namespace lm::lv2

//==============================================================================
namespace
{
using lm::lv2::Ui;

const juce::String uiUri = juce::String (KTR_LV2_URI) + ":UI";

const LV2UI_Idle_Interface idleInterface { [] (LV2UI_Handle ui) { return static_cast<Ui*> (ui)->idle(); } };

const LV2UI_Descriptor uiDescriptor {
    uiUri.toRawUTF8(),
    [] (const LV2UI_Descriptor*, const char* pluginUri, const char*, LV2UI_Write_Function write,
        LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) -> LV2UI_Handle
    {
        auto* instance = static_cast<lm::lv2::Instance*> (const_cast<void*> (lm::lv2::featureData (features, LV2_INSTANCE_ACCESS_URI)));
        auto* parent = const_cast<void*> (lm::lv2::featureData (features, LV2_UI__parent));

        if (instance == nullptr || parent == nullptr || std::strcmp (pluginUri, KTR_LV2_URI) != 0)
            return nullptr;

        const juce::SharedResourcePointer<juce::HostDrivenEventLoop> eventLoop;
        auto* ui = new Ui (*instance, parent, write, controller,
                           static_cast<const LV2UI_Resize*> (lm::lv2::featureData (features, LV2_UI__resize)),
                           static_cast<const LV2UI_Touch*> (lm::lv2::featureData (features, LV2_UI__touch)));
        *widget = ui->widget();
        return ui;
    },
    [] (LV2UI_Handle ui)
    {
        const juce::SharedResourcePointer<juce::HostDrivenEventLoop> eventLoop;
        delete static_cast<Ui*> (ui);
    },
    [] (LV2UI_Handle, uint32_t, uint32_t, uint32_t, const void*) {},
    [] (const char* uri) -> const void*
    { return std::strcmp (uri, LV2_UI__idleInterface) == 0 ? &idleInterface : nullptr; }
};
} // namespace

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index)
{
    return index == 0 ? &uiDescriptor : nullptr;
}
