################################################################################
#
# board-tools
#
################################################################################

# The checkout that holds this tree, without its build folders.
BOARD_TOOLS_SITE = $(realpath $(BR2_EXTERNAL_BOARD_TOOLS_PATH)/../..)
BOARD_TOOLS_SITE_METHOD = local
BOARD_TOOLS_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build
BOARD_TOOLS_VERSION = $(shell sed -n 's/^project.board_tools VERSION \([0-9.]*\).*/\1/p' $(BOARD_TOOLS_SITE)/CMakeLists.txt)
BOARD_TOOLS_LICENSE = MIT
BOARD_TOOLS_LICENSE_FILES = LICENSE

BOARD_TOOLS_CONF_OPTS = -DCMAKE_INSTALL_BINDIR=sbin

BOARD_TOOLS_PELT4100_SDK = $(call qstrip,$(BR2_PACKAGE_BOARD_TOOLS_PELT4100_SDK))
BOARD_TOOLS_PELT4100_LIBDIR = $(call qstrip,$(BR2_PACKAGE_BOARD_TOOLS_PELT4100_LIBDIR))

ifeq ($(BOARD_TOOLS_PELT4100_SDK),)
BOARD_TOOLS_CONF_OPTS += -DBOARD_MDINREG=OFF
else
BOARD_TOOLS_CONF_OPTS += -DPELT4100_SDK="$(BOARD_TOOLS_PELT4100_SDK)"
BOARD_TOOLS_DEPENDENCIES += $(call qstrip,$(BR2_PACKAGE_BOARD_TOOLS_PELT4100_PACKAGE))
endif

# fix-rpath keeps an absolute search path entry only where the target has
# that folder.
ifneq ($(BOARD_TOOLS_PELT4100_LIBDIR),)
BOARD_TOOLS_CONF_OPTS += -DPELT4100_LIBDIR="$(BOARD_TOOLS_PELT4100_LIBDIR)"
define BOARD_TOOLS_MAKE_PELT4100_LIBDIR
	mkdir -p $(TARGET_DIR)$(BOARD_TOOLS_PELT4100_LIBDIR)
endef
BOARD_TOOLS_POST_INSTALL_TARGET_HOOKS += BOARD_TOOLS_MAKE_PELT4100_LIBDIR
endif

$(eval $(cmake-package))
