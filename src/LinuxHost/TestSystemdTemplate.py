'''The stock systemd mock with the unit-file calls of the Manager the companion makes.

Each mock unit carries its unit-file state in the Unit property "UnitFileState" (added by
AddMockUnitFile). GetUnitFileState, EnableUnitFiles and DisableUnitFiles answer from it as
systemd does: an unknown unit file is org.freedesktop.DBus.Error.FileNotFound, a masked one
cannot be enabled. Reload counts its calls in the Manager's mock property "Reloads".

With the Manager's mock property "InteractiveAuthorizationRequired" set, EnableUnitFiles,
DisableUnitFiles and Reload refuse a call that does not allow interactive authorization, as
systemd does when its own polkit check would need to ask for a password (a caller outside an
active local session).
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject
# The stock template: its Manager (StartUnit, StopUnit, GetUnit) and AddMockUnit.
from dbusmock.templates.systemd import *  # noqa: F401,F403 pylint: disable=wildcard-import
from dbusmock.templates import systemd as stock

COUNTER_IFACE = 'org.dravik.Test'


def load(mock, parameters):
    stock.load(mock, parameters)
    mock.AddProperties(COUNTER_IFACE, {'Reloads': dbus.UInt32(0),
                                       'InteractiveAuthorizationRequired': False})


def check_authorization(mock, message):
    if (mock.Get(COUNTER_IFACE, 'InteractiveAuthorizationRequired')
            and not message.get_allow_interactive_authorization()):
        raise dbus.exceptions.DBusException(
            'Interactive authentication required.',
            name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')


def unit_object(mock, name):
    path = mock.units.get(str(name))
    if path is None:
        raise dbus.exceptions.DBusException(
            f'Unit file {name} does not exist.', name='org.freedesktop.DBus.Error.FileNotFound')
    return mockobject.objects[path]


def set_unit_file_state(mock, name, state):
    unit_object(mock, name).UpdateProperties(stock.UNIT_IFACE, {'UnitFileState': state})


@dbus.service.method(stock.MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    return unit_object(self, name).Get(stock.UNIT_IFACE, 'UnitFileState')


@dbus.service.method(stock.MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)',
                     message_keyword='message')
def EnableUnitFiles(self, files, _runtime, _force, message=None):
    check_authorization(self, message)
    changes = []
    for name in files:
        state = unit_object(self, name).Get(stock.UNIT_IFACE, 'UnitFileState')
        if state == 'masked':
            raise dbus.exceptions.DBusException(f'Unit file {name} is masked.',
                                                name='org.freedesktop.systemd1.UnitMasked')
        set_unit_file_state(self, name, 'enabled')
        changes.append(('symlink', f'/etc/systemd/system/multi-user.target.wants/{name}',
                        f'/usr/lib/systemd/system/{name}'))
    return (True, dbus.Array(changes, signature='(sss)'))


@dbus.service.method(stock.MAIN_IFACE, in_signature='asb', out_signature='a(sss)',
                     message_keyword='message')
def DisableUnitFiles(self, files, _runtime, message=None):
    check_authorization(self, message)
    for name in files:
        set_unit_file_state(self, name, 'disabled')
    return dbus.Array([], signature='(sss)')


@dbus.service.method(stock.MAIN_IFACE, in_signature='', out_signature='',
                     message_keyword='message')
def Reload(self, message=None):
    check_authorization(self, message)
    count = self.Get(COUNTER_IFACE, 'Reloads')
    self.UpdateProperties(COUNTER_IFACE, {'Reloads': dbus.UInt32(count + 1)})


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def AddMockUnitFile(self, name, state):
    '''A unit with its unit file in `state` ("disabled", "enabled", "masked", ...).'''
    self.AddMockUnit(name)
    unit_object(self, name).AddProperty(stock.UNIT_IFACE, 'UnitFileState', state)
