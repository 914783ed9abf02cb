<?xml version="1.0" encoding="UTF-8"?>
<!--
  One entry of the event log. Input: the log (whole, or the page asked for). Parameters:
  entryId (the entry to show), from ('kta' from the install wizard), current_page (the page the
  entry was looked up on, when paged), showTaskIds.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:include href="logtime.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="entryId"/>
  <xsl:param name="from"/>
  <xsl:param name="current_page"/>
  <xsl:param name="showTaskIds"/>

  <xsl:variable name="id">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$entryId"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="fromSuffix"><xsl:if test="$from = 'kta'">&amp;from=kta</xsl:if></xsl:variable>

  <xsl:template match="/*">
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Event log entry</xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Event log entry <xsl:value-of select="$id"/></h1>
        <div class="actions">
          <a>
            <xsl:attribute name="href">
              <xsl:text>/ktagent/log</xsl:text>
              <xsl:choose>
                <xsl:when test="string($current_page) != ''">?page=<xsl:value-of select="number($current_page)"/><xsl:value-of select="$fromSuffix"/></xsl:when>
                <xsl:when test="$from = 'kta'">?from=kta</xsl:when>
              </xsl:choose>
            </xsl:attribute>
            <xsl:text>Back to the log</xsl:text>
          </a>
        </div>
        <xsl:variable name="entry" select="entry[@id = $id][1]"/>
        <xsl:choose>
          <xsl:when test="not($entry)">
            <p class="note">The log holds no entry <xsl:value-of select="$id"/>.</p>
          </xsl:when>
          <xsl:otherwise>
            <table class="grid">
              <tr><th>Time (UTC)</th><td><xsl:call-template name="log-time"><xsl:with-param name="text" select="$entry/@timestamp"/></xsl:call-template></td></tr>
              <tr>
                <th>Severity</th>
                <td><xsl:call-template name="severity-icon"><xsl:with-param name="code" select="$entry/severity"/></xsl:call-template></td>
              </tr>
              <tr><th>Message</th><td><xsl:value-of select="$entry/msgid"/></td></tr>
              <xsl:for-each select="$entry/xlates/xlate">
                <tr><th>Text (<xsl:value-of select="@lang"/>)</th><td><xsl:value-of select="."/></td></tr>
              </xsl:for-each>
              <tr><th>User</th><td><xsl:value-of select="$entry/userId"/></td></tr>
              <tr>
                <th>Task</th>
                <td>
                  <a>
                    <xsl:attribute name="href">
                      <xsl:text>/ktagent/log?taskid=</xsl:text>
                      <xsl:call-template name="query-value"><xsl:with-param name="text" select="$entry/taskid"/></xsl:call-template>
                      <xsl:value-of select="$fromSuffix"/>
                    </xsl:attribute>
                    <xsl:value-of select="$entry/taskid"/>
                  </a>
                </td>
              </tr>
              <xsl:if test="string($entry/data) != ''">
                <tr>
                  <th>Details</th>
                  <td class="data"><xsl:call-template name="lines"><xsl:with-param name="text" select="$entry/data"/></xsl:call-template></td>
                </tr>
              </xsl:if>
              <xsl:if test="string($entry/taskData) != ''">
                <tr><th>Task data</th><td class="data"><xsl:value-of select="$entry/taskData"/></td></tr>
              </xsl:if>
            </table>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
