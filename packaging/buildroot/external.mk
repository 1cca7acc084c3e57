include $(sort $(wildcard $(BR2_EXTERNAL_BOARD_TOOLS_PATH)/package/*/*.mk))
