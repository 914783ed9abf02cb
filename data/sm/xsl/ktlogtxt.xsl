<?xml version="1.0" encoding="UTF-8"?>
<!--
  The whole event log as a plain text page (the saved log). Input: the log. Parameter:
  showTaskIds ('true': each line names its task).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="logtime.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="showTaskIds"/>

  <xsl:template match="/*">
    <html>
      <head><title>Event log</title></head>
      <body>
        <h1>Event log</h1>
        <p>Saved from <xsl:value-of select="created/onMachine/@name"/>; log started
        <xsl:call-template name="log-time"><xsl:with-param name="text" select="created/when/@utcDateTime"/></xsl:call-template> UTC; <xsl:value-of select="total_entries"/> entries.</p>
        <pre>
          <xsl:for-each select="entry">
            <xsl:call-template name="log-time"><xsl:with-param name="text" select="@timestamp"/></xsl:call-template>
            <xsl:text>  </xsl:text>
            <xsl:value-of select="@id"/>
            <xsl:text>  severity </xsl:text>
            <xsl:value-of select="severity"/>
            <xsl:text>  message </xsl:text>
            <xsl:value-of select="msgid"/>
            <xsl:if test="$showTaskIds = 'true'">
              <xsl:text>  task </xsl:text>
              <xsl:value-of select="taskid"/>
            </xsl:if>
            <xsl:if test="string(userId) != ''">
              <xsl:text>  user </xsl:text>
              <xsl:value-of select="userId"/>
            </xsl:if>
            <xsl:text>&#10;    </xsl:text>
            <xsl:choose>
              <xsl:when test="xlates/xlate[@lang = 'en']"><xsl:value-of select="xlates/xlate[@lang = 'en']"/></xsl:when>
              <xsl:otherwise><xsl:value-of select="xlates/xlate[1]"/></xsl:otherwise>
            </xsl:choose>
            <xsl:if test="string(data) != ''">
              <xsl:text>&#10;    </xsl:text>
              <xsl:value-of select="data"/>
            </xsl:if>
            <xsl:text>&#10;</xsl:text>
          </xsl:for-each>
        </pre>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
