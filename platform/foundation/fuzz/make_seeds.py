#!/usr/bin/env python3
"""Writes the property-list seeds, each in XML and in binary form: shapes of
a defaults file, a bundle's Info.plist and a notification's user info."""
import datetime
import os
import plistlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

SEEDS = {
    "defaults": {
        "currentEffect": "Plain.qtz",
        "mirror": True,
        "zoom": 1.25,
        "frameRate": 30,
        "lastLaunch": datetime.datetime(2024, 3, 1, 12, 30, 5),
        "presets": [{"name": "One", "values": {"hue": -0.5}}, {"name": "Two", "values": {}}],
        "thumbnail": bytes(range(40)),
    },
    "info-plist": {
        "CFBundleExecutable": "Sample",
        "CFBundleIdentifier": "com.example.Sample",
        "CFPlugInFactories": {"8C4F2E71-5B3A-4D96-A0E8-27F1C3B94D5A": "New_Sample_PlugIn"},
        "CFPlugInTypes": {"30010C1C-93BF-11D8-8B5B-000A95AF9C6A": ["8C4F2E71-5B3A-4D96-A0E8-27F1C3B94D5A"]},
    },
    "user-info": {
        "SluiceServerDescriptionAppNameKey": "Sample App",
        "SluiceServerDescriptionDictionaryVersionKey": 0,
        "SluiceServerDescriptionNameKey": "SampleServer",
        "SluiceServerDescriptionSurfacesKey": [{"SluiceSurfaceType": "SluiceSurfaceTypeIOSurface"}],
        "SluiceServerDescriptionUUIDKey": "sharing.server.00ff",
    },
    "scalars": [0, -1, 2**63 - 1, -2**63, 1.5e300, "", "\u00e9t\u00e9 \u2603", b"", False],
}

os.makedirs(HERE, exist_ok=True)
for name, value in SEEDS.items():
    for fmt, suffix in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "bin")):
        with open(os.path.join(HERE, f"{name}.{suffix}"), "wb") as f:
            f.write(plistlib.dumps(value, fmt=fmt, sort_keys=True))
with open(os.path.join(HERE, "keyed-uid.bin"), "wb") as f:
    f.write(plistlib.dumps({"$top": {"root": plistlib.UID(1)}, "$objects": ["$null", "x"]}, fmt=plistlib.FMT_BINARY))
