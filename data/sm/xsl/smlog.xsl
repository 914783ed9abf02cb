<?xml version="1.0" encoding="UTF-8"?>
<!--
  The event log page. Input: the log as it writes itself (entries, total_entries, pages).
  Parameters: from ('kta' from the install wizard), taskId (only that task's entries),
  operator ('true': a link to the log options), userLevel (the user's level at the management
  host; with operator, '4' adds the link to the clear-log page), showRefresh (seconds between
  reloads), showTaskIds ('true': a task column), current_page (the page asked for).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:include href="logtime.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="from"/>
  <xsl:param name="taskId"/>
  <xsl:param name="operator"/>
  <xsl:param name="userLevel"/>
  <xsl:param name="showRefresh"/>
  <xsl:param name="showTaskIds"/>
  <xsl:param name="current_page"/>

  <xsl:variable name="task">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$taskId"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="refresh">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$showRefresh"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="fromSuffix"><xsl:if test="$from = 'kta'">&amp;from=kta</xsl:if></xsl:variable>

  <xsl:template match="/*">
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Event log</xsl:with-param>
        <xsl:with-param name="refresh" select="$refresh"/>
        <xsl:with-param name="refreshUrl">
          <!-- A task's log reloads as that task's log page, also when it answered the
               install wizard's start form. -->
          <xsl:if test="string($task) != ''">
            <xsl:text>/ktagent/log?taskid=</xsl:text>
            <xsl:call-template name="query-value"><xsl:with-param name="text" select="$task"/></xsl:call-template>
            <xsl:text>&amp;refresh=</xsl:text><xsl:value-of select="$refresh"/><xsl:value-of select="$fromSuffix"/>
          </xsl:if>
        </xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>
          <xsl:text>Event log</xsl:text>
          <xsl:if test="string($task) != ''">: task <xsl:value-of select="$task"/></xsl:if>
        </h1>
        <div class="actions">
          <xsl:if test="string($task) != ''"><a href="/ktagent/log">All entries</a></xsl:if>
          <xsl:if test="$operator = 'true'">
            <a href="/ktagent/configui?wiz=log">Log options</a>
            <xsl:if test="$userLevel = '4'"><a href="/ktagent/clrlogwiz">Clear log</a></xsl:if>
          </xsl:if>
          <xsl:if test="$from = 'kta'"><a href="/ktagent/inventory">Software inventory</a></xsl:if>
        </div>
        <xsl:variable name="shown" select="entry[string($task) = '' or taskid = $task]"/>
        <xsl:choose>
          <xsl:when test="count($shown) = 0">
            <p class="note">
              <xsl:choose>
                <xsl:when test="string($task) != ''">There are no log entries for task <xsl:value-of select="$task"/>.</xsl:when>
                <xsl:otherwise>The event log is empty.</xsl:otherwise>
              </xsl:choose>
            </p>
          </xsl:when>
          <xsl:otherwise>
            <xsl:if test="string($task) = ''"><xsl:apply-templates select="pages"/></xsl:if>
            <table class="grid">
              <tr>
                <th></th><th>Time (UTC)</th><th>Message</th><th>User</th>
                <xsl:if test="$showTaskIds = 'true'"><th>Task</th></xsl:if>
                <th>Entry</th>
              </tr>
              <xsl:for-each select="$shown">
                <xsl:sort select="position()" data-type="number" order="descending"/>
                <xsl:call-template name="row"/>
              </xsl:for-each>
            </table>
          </xsl:otherwise>
        </xsl:choose>
        <p class="note"><xsl:value-of select="total_entries"/>
          <xsl:choose>
            <xsl:when test="number(total_entries) = 1"> entry in the log.</xsl:when>
            <xsl:otherwise> entries in the log.</xsl:otherwise>
          </xsl:choose>
        </p>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="row">
    <tr>
      <td><xsl:call-template name="severity-icon"><xsl:with-param name="code" select="severity"/></xsl:call-template></td>
      <td><xsl:call-template name="log-time"><xsl:with-param name="text" select="@timestamp"/></xsl:call-template></td>
      <td>
        <xsl:choose>
          <xsl:when test="xlates/xlate[@lang = 'en']"><xsl:value-of select="xlates/xlate[@lang = 'en']"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="xlates/xlate[1]"/></xsl:otherwise>
        </xsl:choose>
      </td>
      <td><xsl:value-of select="userId"/></td>
      <xsl:if test="$showTaskIds = 'true'">
        <td>
          <a>
            <xsl:attribute name="href">
              <xsl:text>/ktagent/log?taskid=</xsl:text>
              <xsl:call-template name="query-value"><xsl:with-param name="text" select="taskid"/></xsl:call-template>
              <xsl:value-of select="$fromSuffix"/>
            </xsl:attribute>
            <xsl:value-of select="taskid"/>
          </a>
        </td>
      </xsl:if>
      <td>
        <a>
          <xsl:attribute name="href">
            <xsl:text>/ktagent/log?entryId=</xsl:text>
            <xsl:call-template name="query-value"><xsl:with-param name="text" select="@id"/></xsl:call-template>
            <xsl:value-of select="$fromSuffix"/>
          </xsl:attribute>
          <xsl:value-of select="@id"/>
        </a>
      </td>
    </tr>
  </xsl:template>

  <xsl:template match="pages">
    <div class="pager">
      <xsl:if test="first"><a href="/ktagent/log?page={first}{$fromSuffix}">First</a></xsl:if>
      <xsl:if test="previous"><a href="/ktagent/log?page={previous}{$fromSuffix}">Previous</a></xsl:if>
      <xsl:for-each select="page">
        <xsl:choose>
          <xsl:when test="@active = 'true'"><span class="active"><xsl:value-of select="."/></span></xsl:when>
          <xsl:otherwise><a href="/ktagent/log?page={.}{$fromSuffix}"><xsl:value-of select="."/></a></xsl:otherwise>
        </xsl:choose>
      </xsl:for-each>
      <xsl:if test="next"><a href="/ktagent/log?page={next}{$fromSuffix}">Next</a></xsl:if>
      <xsl:if test="last"><a href="/ktagent/log?page={last}{$fromSuffix}">Last</a></xsl:if>
    </div>
  </xsl:template>
</xsl:stylesheet>
