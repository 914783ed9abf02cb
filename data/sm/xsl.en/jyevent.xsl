<?xml version="1.0" encoding="UTF-8"?>
<!--
  Completion event of an install task, rendered from the exported event log. Only the entries
  of the event's own task are taken: from its last run-start entry ($startMsgId) to the first
  run-end entry ($endMsgId) after it, or to the end of the log.
  Parameter values arrive with & ' " < > written as references (the agent's parameter-literal
  rule); they are read back to their own characters before use.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>

  <xsl:param name="machine"/>
  <xsl:param name="systemIpAddr"/>
  <xsl:param name="startMsgId"/>
  <xsl:param name="endMsgId"/>
  <xsl:param name="taskId"/>
  <xsl:param name="logHref"/>
  <xsl:param name="timeStamp"/>
  <xsl:param name="eventDesc"/>
  <xsl:param name="eventId"/>

  <xsl:template name="unescape">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:value-of select="substring-before($text, '&amp;')"/>
        <xsl:variable name="rest" select="substring-after($text, '&amp;')"/>
        <xsl:variable name="length">
          <xsl:choose>
            <xsl:when test="starts-with($rest, '#39;')">4</xsl:when>
            <xsl:when test="starts-with($rest, 'lt;') or starts-with($rest, 'gt;')">3</xsl:when>
            <xsl:when test="starts-with($rest, 'quot;')">5</xsl:when>
            <xsl:when test="starts-with($rest, 'amp;')">4</xsl:when>
            <xsl:otherwise>0</xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:choose>
          <xsl:when test="starts-with($rest, '#39;')">'</xsl:when>
          <xsl:when test="starts-with($rest, 'lt;')">&lt;</xsl:when>
          <xsl:when test="starts-with($rest, 'gt;')">&gt;</xsl:when>
          <xsl:when test="starts-with($rest, 'quot;')">"</xsl:when>
          <xsl:otherwise>&amp;</xsl:otherwise>
        </xsl:choose>
        <xsl:call-template name="unescape">
          <xsl:with-param name="text" select="substring($rest, number($length) + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="/">
    <xsl:variable name="idText">
      <xsl:call-template name="unescape"><xsl:with-param name="text" select="$taskId"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="id" select="string($idText)"/>
    <xsl:variable name="task" select="/*/entry[taskid = $id]"/>
    <xsl:variable name="start" select="$task[msgid = $startMsgId][last()]"/>
    <xsl:variable name="first" select="count($start/preceding-sibling::entry[taskid = $id]) + 1"/>
    <xsl:variable name="end" select="$task[position() &gt;= $first][msgid = $endMsgId][1]"/>
    <xsl:variable name="last">
      <xsl:choose>
        <xsl:when test="$end">
          <xsl:value-of select="count($end/preceding-sibling::entry[taskid = $id]) + 1"/>
        </xsl:when>
        <xsl:otherwise><xsl:value-of select="count($task)"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <event>
      <xsl:attribute name="id"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$eventId"/></xsl:call-template></xsl:attribute>
      <xsl:attribute name="timeStamp"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$timeStamp"/></xsl:call-template></xsl:attribute>
      <source>
        <xsl:if test="$machine != ''"><xsl:attribute name="machine"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$machine"/></xsl:call-template></xsl:attribute></xsl:if>
        <xsl:if test="$systemIpAddr != ''"><xsl:attribute name="systemIpAddr"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$systemIpAddr"/></xsl:call-template></xsl:attribute></xsl:if>
      </source>
      <task id="{$id}">
        <xsl:attribute name="logHref"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$logHref"/></xsl:call-template></xsl:attribute>
      </task>
      <description><xsl:call-template name="unescape"><xsl:with-param name="text" select="$eventDesc"/></xsl:call-template></description>
      <entries>
        <xsl:for-each select="$task[position() &gt;= $first and position() &lt;= number($last)]">
          <entry id="{@id}" timestamp="{@timestamp}" msgId="{msgid}" severity="{severity}">
            <xsl:if test="code/@result"><xsl:attribute name="result"><xsl:value-of select="code/@result"/></xsl:attribute></xsl:if>
            <text><xsl:value-of select="(xlates/xlate[@lang = 'en'] | xlates/xlate)[1]"/></text>
            <xsl:if test="string(data) != ''"><data><xsl:value-of select="data"/></data></xsl:if>
            <xsl:if test="string(taskData) != ''"><taskData><xsl:value-of select="taskData"/></taskData></xsl:if>
          </entry>
        </xsl:for-each>
      </entries>
    </event>
  </xsl:template>
</xsl:stylesheet>
