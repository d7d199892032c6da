/* The C interface between a component's shared object and the component
 * manager. It compiles as C and as C++.
 *
 * A component bundle's executable exports one function, named by the
 * bundle's "ComponentFactory" key, of type ComponentFactoryProc. It answers
 * the component's table (static storage, never freed) or null to refuse.
 * The table starts with its size and version; later versions only append
 * entries. */
#ifndef COMPONENTS_COMPONENT_INTERFACE_H
#define COMPONENTS_COMPONENT_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COMPONENT_INTERFACE_VERSION 1u

/* 0 is success; anything else is a four-character status code. */
typedef int32_t ComponentStatus;

typedef struct ComponentInstanceData* ComponentInstanceRef;

typedef struct ComponentInterface {
    uint32_t size;    /* sizeof(ComponentInterface) of the component's build */
    uint32_t version; /* COMPONENT_INTERFACE_VERSION */
    /* Makes an instance into *outInstance. A status other than 0, or a null
     * instance, means the component did not open. */
    ComponentStatus (*Open)(ComponentInstanceRef* outInstance);
    /* Video digitizers: writes the name of input `input` into name (at most
     * capacity bytes, NUL-terminated). */
    ComponentStatus (*GetInputName)(ComponentInstanceRef instance, int32_t input, char* name, size_t capacity);
    /* Ends an instance that Open made. */
    void (*Close)(ComponentInstanceRef instance);
} ComponentInterface;

typedef const ComponentInterface* (*ComponentFactoryProc)(void);

#if defined(__GNUC__)
#define COMPONENT_EXPORT __attribute__((visibility("default")))
#else
#define COMPONENT_EXPORT
#endif

#ifdef __cplusplus
}
#endif

#endif
