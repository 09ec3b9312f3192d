"""python3-dbusmock template: Muffin's display configuration on the session bus.

Cinnamon's window manager (Muffin) publishes the displays as org.cinnamon.Muffin.DisplayConfig,
and Cinnamon's own RandR library (libcinnamon-desktop 6) reads them from there alone:
csd-power waits for this name before it takes its lid lock or acts on the lid. This stands in
for Muffin on a laptop with nothing plugged in: one output, the built-in panel (connector type
eDP), on one CRTC at 1280x800, no backlight control. Run on the user's session bus:

    python3 -m dbusmock --session --template tests/system/muffin_display_config.py
"""

import dbus

BUS_NAME = "org.cinnamon.Muffin.DisplayConfig"
MAIN_OBJ = "/org/cinnamon/Muffin/DisplayConfig"
MAIN_IFACE = "org.cinnamon.Muffin.DisplayConfig"
SYSTEM_BUS = False

# One mode, one CRTC showing it, one output on that CRTC.
MODE_ID = 0
CRTC_ID = 0
OUTPUT_ID = 0


def load(mock, parameters):
    del parameters
    mock.AddProperties(MAIN_IFACE, {"PowerSaveMode": dbus.Int32(0)})
    mock.AddMethods(MAIN_IFACE, [
        ("ApplyConfiguration", "uba(uiiiuaua{sv})a(ua{sv})", "", ""),
        ("ChangeBacklight", "uui", "i", "ret = -1"),
    ])


@dbus.service.method(MAIN_IFACE, in_signature="",
                     out_signature="ua(uxiiiiiuaua{sv})a(uxiausauaua{sv})a(uxuudu)ii")
def GetResources(self):
    del self
    no_properties = dbus.Dictionary({}, signature="sv")
    crtcs = [(CRTC_ID, 64, 0, 0, 1280, 800, MODE_ID, 0, [0], no_properties)]
    outputs = [(OUTPUT_ID, 65, CRTC_ID, [CRTC_ID], "eDP-1", [MODE_ID], [],
                dbus.Dictionary({
                    "vendor": "BOE",
                    "product": "laptop panel",
                    "serial": "0",
                    "display-name": "Built-in display",
                    "connector-type": "eDP",
                    "width-mm": dbus.Int32(290),
                    "height-mm": dbus.Int32(180),
                    "backlight": dbus.Int32(-1),
                    "min-backlight-step": dbus.Int32(0),
                    "primary": True,
                    "presentation": False,
                }, signature="sv"))]
    modes = [(MODE_ID, 66, 1280, 800, 60.0, 0)]
    return (dbus.UInt32(1), crtcs, outputs, modes, 1280, 800)
