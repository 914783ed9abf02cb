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
        <xsl:variable name="length" select="string-length($text)"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="1"/>
          <xsl:with-param name="end" select="$length + 1"/>
          <xsl:with-param name="size"
              select="512 + 32256 * ($length &gt; 32768) + 2064384 * ($length &gt; 2097152) + 132120576 * ($length &gt; 134217728)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for the characters of text from position "from" up to "end". A long stretch is
       halved until the pieces are at most "size" long, so the work grows with the length rather
       than with the square of its references. The cut moves to just before an "&" that starts
       in the last five characters of the first half, so no reference is cut. Each piece is
       decoded into a variable of its own, from pieces 64 times shorter, and written as one text:
       the processor builds a variable's text in time that grows with the square of its parts.
       Stretches go by position, so that no string is held across a call: the processor frees
       its string objects in time that grows with how many are alive. -->
  <xsl:template name="plain-pieces">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:param name="size"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; $size">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$size &gt; 512">
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-pieces">
            <xsl:with-param name="text" select="$text"/>
            <xsl:with-param name="from" select="$from"/>
            <xsl:with-param name="end" select="$end"/>
            <xsl:with-param name="size" select="$size div 64"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-short">
            <xsl:with-param name="text" select="$text"/>
            <xsl:with-param name="from" select="$from"/>
            <xsl:with-param name="end" select="$end"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a short stretch: halved the same way down to 64 characters, then cut before
       each "&" after its first character, so that each last piece holds at most one
       reference, at its start. -->
  <xsl:template name="plain-short">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; 64">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="contains(substring($text, $from + 1, $end - $from - 1), '&amp;')">
        <xsl:variable name="cut"
            select="$from + 1 + string-length(substring-before(substring($text, $from + 1, $end - $from - 1), '&amp;'))"/>
        <xsl:call-template name="plain-one">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="plain-one">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a stretch with no "&" after its first character. -->
  <xsl:template name="plain-one">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="substring($text, $from, 1) != '&amp;'">
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 5 and substring($text, $from + 1, 4) = 'amp;'">
        <xsl:text>&amp;</xsl:text>
        <xsl:value-of select="substring($text, $from + 5, $end - $from - 5)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 4 and substring($text, $from + 1, 3) = 'lt;'">
        <xsl:text>&lt;</xsl:text>
        <xsl:value-of select="substring($text, $from + 4, $end - $from - 4)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 4 and substring($text, $from + 1, 3) = 'gt;'">
        <xsl:text>&gt;</xsl:text>
        <xsl:value-of select="substring($text, $from + 4, $end - $from - 4)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 6 and substring($text, $from + 1, 5) = 'quot;'">
        <xsl:text>"</xsl:text>
        <xsl:value-of select="substring($text, $from + 6, $end - $from - 6)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 5 and substring($text, $from + 1, 4) = '#39;'">
        <xsl:text>'</xsl:text>
        <xsl:value-of select="substring($text, $from + 5, $end - $from - 5)"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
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
