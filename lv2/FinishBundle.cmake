# Finishes the dsp.ttl that JUCE's LV2 helper has just written into the bundle.
# Run as: cmake -D TTL=<bundle>/dsp.ttl -D EXTRA=<configured dsp-extra.ttl> -P FinishBundle.cmake
#
# JUCE 7.0.5 writes three things that LV2 hosts read wrongly:
# - an empty maker e-mail as `foaf:mbox <>`, which resolves to the file itself;
# - the scale points of a choice parameter at normalised values (0, 0.5, 1)
#   while the parameter's range and its patch messages are in plain values
#   (0 to 2), so a host labels and sets the wrong choice;
# - no plug-in class beyond lv2:Plugin and no units (the extra Turtle adds them).

if (NOT EXISTS "${TTL}" OR NOT EXISTS "${EXTRA}")
    message (FATAL_ERROR "FinishBundle: missing '${TTL}' or '${EXTRA}'")
endif()

file (READ "${TTL}" ttl)
file (READ "${EXTRA}" extra)

# The helper rewrites the file on every link; a second run on a finished file changes nothing.
string (FIND "${ttl}" "${extra}" done)
if (NOT done EQUAL -1)
    return()
endif()

string (REPLACE "\t\tfoaf:mbox <> ;\n" "" ttl "${ttl}")

# Turtle is full of semicolons, which CMake takes as list separators, and of
# brackets, inside which CMake does not split lists: hide them all.
string (ASCII 31 semicolon)
string (ASCII 30 open)
string (ASCII 29 close)
string (REPLACE ";" "${semicolon}" ttl "${ttl}")
string (REPLACE "[" "${open}" ttl "${ttl}")
string (REPLACE "]" "${close}" ttl "${ttl}")
string (REPLACE "\n\n" ";" statements "${ttl}")

set (finished "")
foreach (statement IN LISTS statements)
    if (statement MATCHES "lv2:enumeration")
        string (REGEX MATCH "lv2:minimum ([-0-9.e]+)" ignored "${statement}")
        set (minimum "${CMAKE_MATCH_1}")
        string (REGEX MATCH "lv2:maximum ([-0-9.e]+)" ignored "${statement}")
        set (maximum "${CMAKE_MATCH_1}")
        string (REGEX MATCHALL "rdf:value " points "${statement}")
        list (LENGTH points count)

        # Choice parameters step by one from their minimum; anything else is
        # not what this fix understands, so stop rather than guess.
        if (NOT minimum MATCHES "^-?[0-9]+$" OR NOT maximum MATCHES "^-?[0-9]+$")
            message (FATAL_ERROR "FinishBundle: enumeration with a non-integer range in ${TTL}")
        endif()
        math (EXPR span "${maximum} - ${minimum} + 1")
        if (NOT span EQUAL count)
            message (FATAL_ERROR "FinishBundle: enumeration of ${count} points over ${minimum}..${maximum} in ${TTL}")
        endif()

        string (REPLACE "rdf:value " ";" pieces "${statement}")
        list (POP_FRONT pieces rebuilt)
        set (value "${minimum}")
        foreach (piece IN LISTS pieces)
            string (REGEX REPLACE "^[^ \t\n${semicolon}]+" "${value}" piece "${piece}")
            string (APPEND rebuilt "rdf:value ${piece}")
            math (EXPR value "${value} + 1")
        endforeach()
        set (statement "${rebuilt}")
    endif()

    if (finished STREQUAL "")
        set (finished "${statement}")
    else()
        string (APPEND finished "\n\n${statement}")
    endif()
endforeach()

string (REPLACE "${semicolon}" ";" finished "${finished}")
string (REPLACE "${open}" "[" finished "${finished}")
string (REPLACE "${close}" "]" finished "${finished}")
string (APPEND finished "${extra}")
file (WRITE "${TTL}" "${finished}")
