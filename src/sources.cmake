# Explicit source lists, one per subsystem, so a review shows what was added.
set (KTR_PROCESSOR_SOURCES
    src/Processor.cpp)

set (KTR_DSP_SOURCES
    src/dsp/Oversampler.cpp
    src/dsp/Limiter.cpp
    src/dsp/ColorStage.cpp)

set (KTR_UI_SOURCES)

set (KTR_EDITOR_SOURCES)

set (KTR_SOURCES
    ${KTR_PROCESSOR_SOURCES}
    ${KTR_DSP_SOURCES}
    ${KTR_UI_SOURCES}
    ${KTR_EDITOR_SOURCES})
