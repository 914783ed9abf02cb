<?xml version="1.0" encoding="UTF-8"?>
<!--
  The reply of GetTaskStatus. Input: the whole event log (entries in file order, each with its
  taskid, msgid, severity, data, optional code/@result and its texts). Parameters, each arriving
  with its markup characters written as character references:
    taskId        the task asked for
    logHref       the log page of that task
    callerTaskId  the caller's own task id
    callerLogHref the log page of the caller's task
    msgNoEntries  the text saying the task has no entries
    startMsgId, endMsgId  the message ids of a task's start and end entries
  The output is the whole reply: a method response whose output lists the task's entries, or
  result "0" with msgNoEntries when the log holds none.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="yes"/>

  <xsl:param name="taskId"/>
  <xsl:param name="logHref"/>
  <xsl:param name="callerTaskId"/>
  <xsl:param name="callerLogHref"/>
  <xsl:param name="msgNoEntries"/>
  <xsl:param name="startMsgId"/>
  <xsl:param name="endMsgId"/>

  <!-- The five character references of a parameter value back to their characters. -->
  <xsl:template name="plain">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:value-of select="substring-before($text, '&amp;')"/>
        <xsl:variable name="rest" select="substring-after($text, '&amp;')"/>
        <xsl:choose>
          <xsl:when test="starts-with($rest, 'amp;')">
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'lt;')">
            <xsl:text>&lt;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'gt;')">
            <xsl:text>&gt;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'quot;')">
            <xsl:text>"</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 6)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, '#39;')">
            <xsl:text>'</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plain">
              <xsl:with-param name="text" select="$rest"/>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:variable name="task">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$taskId"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="taskHref">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$logHref"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="callerTask">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$callerTaskId"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="callerHref">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$callerLogHref"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="noEntries">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$msgNoEntries"/></xsl:call-template>
  </xsl:variable>

  <xsl:variable name="entries" select="/*/entry[string(taskid) = string($task)]"/>
  <xsl:variable name="endEntry" select="$entries[string(msgid) = string($endMsgId)][last()]"/>

  <xsl:template match="/">
    <method name="GetTaskStatus" version="1.0.0" type="response">
      <caller taskid="{$callerTask}"/>
      <xsl:choose>
        <xsl:when test="string($task) != '' and $entries">
          <output result="1" loghref="{$callerHref}">
            <task taskid="{$task}" loghref="{$taskHref}">
              <xsl:attribute name="status">
                <xsl:choose>
                  <xsl:when test="$endEntry">completed</xsl:when>
                  <xsl:when test="$entries[string(msgid) = string($startMsgId)]">running</xsl:when>
                  <xsl:otherwise>logged</xsl:otherwise>
                </xsl:choose>
              </xsl:attribute>
              <xsl:if test="$endEntry/code/@result">
                <xsl:attribute name="result">
                  <xsl:value-of select="$endEntry/code/@result"/>
                </xsl:attribute>
              </xsl:if>
              <xsl:apply-templates select="$entries"/>
            </task>
          </output>
        </xsl:when>
        <xsl:otherwise>
          <output result="0" loghref="{$callerHref}">
            <xsl:value-of select="$noEntries"/>
          </output>
        </xsl:otherwise>
      </xsl:choose>
    </method>
  </xsl:template>

  <xsl:template match="entry">
    <entry id="{@id}" timestamp="{@timestamp}" msgid="{msgid}" severity="{severity}">
      <xsl:if test="code/@result">
        <xsl:attribute name="result"><xsl:value-of select="code/@result"/></xsl:attribute>
      </xsl:if>
      <xsl:if test="string(userId) != ''">
        <xsl:attribute name="user"><xsl:value-of select="userId"/></xsl:attribute>
      </xsl:if>
      <xsl:choose>
        <xsl:when test="xlates/xlate[@lang = 'en']">
          <xsl:value-of select="xlates/xlate[@lang = 'en'][1]"/>
        </xsl:when>
        <xsl:otherwise>
          <xsl:value-of select="xlates/xlate[1]"/>
        </xsl:otherwise>
      </xsl:choose>
    </entry>
  </xsl:template>
</xsl:stylesheet>
