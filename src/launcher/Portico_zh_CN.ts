<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Widget</name>
    <message>
        <source>NEXT&gt;</source>
        <translation>下一步&gt;</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Please select your product mode</source>
        <translation>请选择你的设备类型</translation>
    </message>
    <message>
        <source>please select a device tool</source>
        <translation>请选择一个设备工具</translation>
    </message>
    <message>
        <source>warning</source>
        <translation>警告</translation>
    </message>
</context>
</TS>
